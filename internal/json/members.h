#pragma once

// Member tables that describe how a record maps to JSON. Each record lists its members once,
// in declaration order (the order of the keys in the encoded text):
//
//   template <> struct JSONRecord<models::Package> {  // in kestrune::json, after the record
//     static constexpr std::string_view Name = "Package";
//     static constexpr auto Members = std::make_tuple(
//         JSONField("name", &models::Package::Name),
//         JSONField("availableVersion", &models::Package::AvailableVersion, Omit::WhenEmpty));
//   };
//
// The generic encoder and decoder in internal/json/json.h walk these tables.

#include <string_view>
#include <tuple>

namespace kestrune::json {

enum class Omit { Never, WhenEmpty };

template <typename Record, typename Type>
struct JSONMember {
  std::string_view Key;
  Type Record::*Pointer;
  Omit OmitRule;
};

template <typename Record, typename Type>
constexpr JSONMember<Record, Type> JSONField(std::string_view key, Type Record::*pointer, Omit omit = Omit::Never) {
  return {key, pointer, omit};
}

// Specialised once per record with Name (used in decoding errors) and Members.
template <typename Record>
struct JSONRecord;

template <typename T>
concept JSONRecordType = requires {
  JSONRecord<T>::Name;
  JSONRecord<T>::Members;
};

}  // namespace kestrune::json
