// The digits of numbers, shared by the writer and the text forms.
#pragma once

#include <string>
#include <string_view>

namespace ferrovane::json::detail {

// A number's text as a double; beyond the range of double it saturates to
// infinity or zero.
double textToDouble(std::string_view text);

// The shortest digits that read back as `d` and the decimal exponent of the
// first one: 1234.5 → "12345", 3. `d` is finite.
struct ShortestDigits {
  bool negative = false;
  std::string digits;
  int exponent = 0;
};
ShortestDigits shortestDigits(double d);

// Plain notation from the shortest digits, padded with zeros: 1e21 gives
// "1000000000000000000000", never the exact binary value of a large number
// (123456789012345677877 for 1.2345678901234568e20). `d` is finite.
void appendPlain(std::string& out, double d);

// `d` as a JSON number: shortest digits, plain unless the magnitude is below
// 1e-6 or from 1e21 up; exponents without a leading zero (1e-7, 1e+21).
// False, with nothing appended, for NaN and infinities.
bool appendJSONDouble(std::string& out, double d);

// "NaN", "+Inf" or "-Inf".
std::string nonFiniteText(double d);

}  // namespace ferrovane::json::detail
