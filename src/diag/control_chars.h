// Control characters in texts that come from outside the program (device
// answers, port descriptions, file names): escaped where the text is kept
// (the log), blanked where it is shown on a terminal. A control is a C0
// byte, DEL, or a C1 control: a raw byte 0x80 to 0x9F that is not part of a
// UTF-8 character, or U+0080 to U+009F encoded in UTF-8. Every other byte,
// valid UTF-8 or not, is kept.
#pragma once

#include <string>
#include <string_view>

// text with each control written as an escape: "\n", "\r", "\t", "\xHH"
// for other bytes, "\u00HH" for a C1 control encoded in UTF-8.
std::string EscapeControls(std::string_view text);

// text with each control replaced by one blank; line feeds are kept when
// keepLineFeeds is set (the program's own multi-line messages).
std::string BlankControls(std::string_view text, bool keepLineFeeds = false);
