/*
 * Gives the system's description of an errno value, or "Unknown error".
 */
#include "diag/error_text.h"

#include <cstring>

const char* SystemErrorText(int err) {
    const char* text = strerrordesc_np(err);
    return text ? text : "Unknown error";
}
