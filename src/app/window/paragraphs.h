// Message texts as paragraphs that a dialog wraps to its own width.
#pragma once

#include <QString>

namespace quarwin {

// The text with every paragraph on one line: paragraphs are separated by
// blank lines, and the lines within one are joined by single blanks, with
// the blanks at their ends dropped. A line that begins a list item ("- ")
// keeps a line of its own.
QString Paragraphs(const QString& text);

}  // namespace quarwin
