#pragma once

#include <string>
#include <string_view>

namespace tarn {

// `text` with every byte outside the characters a URL query allows (RFC 3986: ASCII letters
// and digits and - . _ ~ ! $ & ' ( ) * + , ; = : @ / ?) written as "%" and two upper-case
// hexadecimal digits. Multi-byte UTF-8 characters thus become one escape per byte.
std::string percentEncodedForURLQuery(std::string_view text);

}  // namespace tarn
