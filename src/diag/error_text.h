// The system's wording for an error number, as log lines and messages show
// it beside the number.
#pragma once

// The text for an errno value ("Input/output error"), the same whatever the
// user's language; "Unknown error" for a number the system does not know.
// The text is static: it stays valid and is never freed.
const char* SystemErrorText(int err);
