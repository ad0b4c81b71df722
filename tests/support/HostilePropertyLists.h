#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tandrel::test {

// Property lists as another application could ship them, built byte by byte, to show that the
// reader refuses them with an error instead of handing them to the parsing library.

// A binary list from already encoded objects (marker and payload; references are two bytes
// wide); object 0 is the top object.
std::string binaryPlist(const std::vector<std::string>& objects);

// Object encodings for binaryPlist.
std::string binaryAsciiString(const std::string& text);
std::string binaryUtf16String(const std::u16string& text);
std::string binaryDate(double secondsSince2001);
std::string binaryDictionary(const std::vector<std::pair<unsigned, unsigned>>& keyValueReferences);
std::string binaryArray(const std::vector<unsigned>& references);

// An Info.plist-shaped dictionary whose CFBundleIdentifier value holds a NUL character.
std::string binaryPlistWithNulInString();
// A dictionary whose key is UTF-16 text with a U+0000 code unit.
std::string binaryPlistWithNulInKey();
// XML with a raw NUL byte inside a string, or inside a CDATA section.
std::string xmlPlistWithNulInString();
std::string xmlPlistWithNulInCdata();
// A dictionary with a CFBundleIdentifier and one date member.
std::string binaryPlistWithDate(double secondsSince2001);
// An array of `references` references to one string of `stringBytes` bytes.
std::string binaryPlistSharingOneString(std::size_t stringBytes, unsigned references);

}  // namespace tandrel::test
