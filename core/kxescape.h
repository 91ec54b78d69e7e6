// Escaping for HTML and script literals, percent and form coding, and style-sheet text cleaners.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// All functions are stateless, work byte by byte and answer a new text.

// Writes '"' as "&quot;", '&' as "&amp;", '\'' as "&apos;", '<' as "&lt;", '>' as "&gt;" and, when
// nbsp is set, every space as "&nbsp;". Every other byte (line ends, bytes from 128 up) is copied.
// Existing references are escaped again ("&amp;" becomes "&amp;amp;").
std::string HtmlEscape(const std::string &text, bool nbsp = false);
// Writes CR, LF, tab, form feed, backspace, backslash, '"' and '\'' as a backslash and \r, \n, \t,
// \f, \b, \\, \", \' for use inside a quoted script string. Every other byte is copied.
std::string ScriptEscape(const std::string &text);
// Text for a quoted string of a generated script: ScriptEscape, and "</" written "<\/" (the same
// string to the script), so that a script printed inside a script element cannot end it early.
std::string ScriptLiteral(const std::string &text);
// "<" as "&lt;" and ">" as "&gt;", nothing else.
std::string EscapeAngles(const std::string &text);
// Every space as a backslash followed by the space.
std::string EscapeSpaces(const std::string &text);
// The text when it has at most `maximum` bytes, otherwise "..." and its last maximum - 3 bytes.
// Throws std::out_of_range when the text must be cut and maximum is below 3.
std::string CutWithEllipsis(const std::string &text, std::size_t maximum);

// Replaces "%" and exactly two hexadecimal digits by that byte; any other "%" stays. A decoded "%"
// is not decoded again ('%25%32' gives '%2'). "+" is left alone.
std::string PercentDecode(const std::string &text);
// Every "+" becomes a space, then PercentDecode ('a+b%2Bc' gives 'a b+c').
std::string FormDecode(const std::string &text);
// Encodes the bytes 32-47, 58-64, 91-93, 123-125 and all bytes from 128 up as "%" and two
// lower-case hexadecimal digits. Letters, digits, '_', '~', '^', '`', control bytes and 127 stay.
std::string PercentEncode(const std::string &text);
// As PercentEncode, but a space becomes "+" (and a "+" of the input "%2b").
std::string FormEncode(const std::string &text);
// prefix followed by the number in lower-case hexadecimal without leading zeros (0 gives "0").
std::string PrefixedHex(std::uint64_t number, const std::string &prefix);

// Removes every stretch from an ampersand through the next semicolon; an ampersand without a later
// semicolon stays.
std::string EraseEntities(const std::string &text);
// Removes every "/*" through the next "*/" (searched from two bytes after the opener); an unclosed
// "/*" stays with the rest of the text.
std::string EraseComments(const std::string &text);
// Removes every "!important".
std::string EraseImportant(const std::string &text);
