/*
 * Turns a double into text in two steps: ShortestDigits splits it into sign, digits and a decimal
 * exponent, and one of the two append functions lays these out. FormatFloat picks the layout by
 * size and handles NaN and infinities itself, since the digit step needs a finite value.
 */
#include "internal/utils/floats.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace kestrune::utils {

DecimalDigits ShortestDigits(double value) {
  DecimalDigits d;
  // signbit also sees the sign of negative zero, which a comparison with 0 would miss, so -0.0
  // formats as "-0".
  d.Negative = std::signbit(value);
  if (value == 0) {
    d.Digits = "0";
    return d;
  }
  char buffer[64];
  // Scientific form with no precision is the shortest round-trip text: "-1.2345e+06".
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value), std::chars_format::scientific);
  const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  const auto e = text.find('e');
  for (char c : text.substr(0, e)) {
    if (c != '.') d.Digits.push_back(c);
  }
  while (d.Digits.size() > 1 && d.Digits.back() == '0') d.Digits.pop_back();
  // from_chars takes a minus but no plus sign, so "e+03" is read from the 0 and "e-05" from the
  // minus.
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), d.Exponent);
  return d;
}

void AppendPlainDecimal(std::string& out, const DecimalDigits& d) {
  if (d.Negative) out.push_back('-');
  const int count = static_cast<int>(d.Digits.size());
  // Digits "12" with exponent -4 get three zeros after the point: 0.00012.
  if (d.Exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.Exponent - 1), '0');
    out += d.Digits;
  } else if (d.Exponent + 1 >= count) {
    // Digits "15" with exponent 3 are padded with 3 + 1 - 2 = 2 zeros: 1500.
    out += d.Digits;
    out.append(static_cast<std::size_t>(d.Exponent + 1 - count), '0');
  } else {
    out.append(d.Digits, 0, static_cast<std::size_t>(d.Exponent) + 1);
    out.push_back('.');
    out.append(d.Digits, static_cast<std::size_t>(d.Exponent) + 1);
  }
}

void AppendExponentDecimal(std::string& out, const DecimalDigits& d, int minExponentDigits) {
  if (d.Negative) out.push_back('-');
  out.push_back(d.Digits[0]);
  if (d.Digits.size() > 1) {
    out.push_back('.');
    out.append(d.Digits, 1);
  }
  out.push_back('e');
  out.push_back(d.Exponent < 0 ? '-' : '+');
  const std::string exponent = std::to_string(std::abs(d.Exponent));
  // With a minimum of 2, exponent -5 is written e-05, while 100 keeps its three digits.
  if (static_cast<int>(exponent.size()) < minExponentDigits) {
    out.append(static_cast<std::size_t>(minExponentDigits) - exponent.size(), '0');
  }
  out += exponent;
}

std::string FormatFloat(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  const DecimalDigits d = ShortestDigits(value);
  std::string out;
  if (value != 0 && (d.Exponent < -4 || d.Exponent >= 21)) {
    AppendExponentDecimal(out, d, 2);
  } else {
    AppendPlainDecimal(out, d);
  }
  return out;
}

}  // namespace kestrune::utils
