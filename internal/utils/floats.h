#pragma once

#include <string>

namespace kestrune::utils {

// The shortest decimal digits that read back to value: value =
// d.ddd × 10^Exponent where Digits = "dddd" (no leading or trailing zeros, "0" for zero).
struct DecimalDigits {
  bool Negative = false;
  std::string Digits;
  int Exponent = 0;
};

// value must be finite.
DecimalDigits ShortestDigits(double value);

// Writes digits in plain notation: 1234.5, 0.00012, 2 (no point for whole numbers).
void AppendPlainDecimal(std::string& out, const DecimalDigits& d);
// Writes digits as d.ddde±X with at least minExponentDigits digits in the exponent.
void AppendExponentDecimal(std::string& out, const DecimalDigits& d, int minExponentDigits);

// The default text form of a float: shortest digits, exponent form (two-digit minimum)
// below 1e-4 or from 1e21 on; NaN, +Inf and -Inf spelled so.
std::string FormatFloat(double value);

}  // namespace kestrune::utils
