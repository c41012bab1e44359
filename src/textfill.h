// Filling the templates of the files the wizard leaves behind (the
// configuration file, scripts, property lists): one-pass placeholder
// substitution, and the escapes each target language needs so that a value
// can never change the structure around it.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace tarnwick {

// Replaces every "{{name}}" in `tmpl` with its value, in one pass: text that
// a value brings in is never looked at again. A name without a value stays
// as written.
std::string fillTemplate(
    std::string_view tmpl,
    std::initializer_list<std::pair<std::string_view, std::string_view>> values);

// The inside of a JSON string: `"` and `\` with a backslash; \b \f \n \r \t;
// other controls below 0x20 as \u00xx; `<` `>` `&` as \u003c \u003e \u0026
// (safe inside HTML); U+2028 and U+2029 escaped; each byte that is not part
// of valid UTF-8 as \ufffd; everything else raw.
std::string jsonEscape(std::string_view text);

// The inside of a double-quoted bash word: `\`, `"`, `$` and the backquote
// take a backslash, so the value reaches the script unchanged.
std::string bashEscape(std::string_view text);

// The "%q" form (see quote()) with `$` and the backquote escaped as well,
// so that it stays one literal word inside a bash script.
std::string bashQuote(std::string_view text);

// `text` as one bash word: unchanged when it holds only A-Za-z0-9 and
// "/._-", else between single quotes with each `'` written as '\''.
std::string bashWord(std::string_view text);

// XML character data: `&`, `<` and `>` as entities.
std::string xmlEscape(std::string_view text);

// Whether `text` can stand in a property list and be read back unchanged:
// valid UTF-8 with no control character (U+0000-U+001F, U+007F) and none
// of the two noncharacters XML refuses (U+FFFE, U+FFFF). xmlEscape cannot
// help with the others: XML has no way at all to write most controls, and
// a reader turns a carriage return into a line feed.
bool plistSafe(std::string_view text);

}  // namespace tarnwick
