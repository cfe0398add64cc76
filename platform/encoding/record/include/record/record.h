// record/record.h: a record declares its fields once, and generic encoders use them.
//
// A record is a struct with a static `Fields()` that returns a tuple of fields, in
// declaration order. Each field names its member, its field name, and optional tags:
//
//   struct Config {
//     hushval::String Token;
//     std::string Zone;
//     static constexpr auto Fields() {
//       return std::tuple{record::Field(&Config::Token, "Token", {.json = "token"}),
//                         record::Field(&Config::Zone, "Zone")};
//     }
//   };
//
// Encoders read the tag meant for them (json, yaml) and fall back to their own rule
// for the field name when it is empty. `config` is for configuration loading; no
// encoder reads it.
#pragma once

#include <string_view>
#include <tuple>
#include <utility>

namespace record {

// The default initializers let `{.json = "token"}` leave the other tags out without a
// -Wmissing-field-initializers warning from g++.
struct Tags {
  std::string_view json{};
  std::string_view yaml{};
  std::string_view config{};
};

template <class Record, class Member>
struct Field {
  using record_type = Record;
  using member_type = Member;

  constexpr Field(Member Record::*m, std::string_view field_name, Tags field_tags = {})
      : member(m), name(field_name), tags(field_tags) {}

  Member Record::*member;
  std::string_view name;
  Tags tags;
};

template <class T>
concept Record = requires {
  {T::Fields()};
  std::tuple_size<decltype(T::Fields())>::value;
};

// Calls `fn(field)` for each field of `R`, in declaration order.
template <Record R, class Fn>
constexpr void ForEachField(Fn&& fn) {
  std::apply([&](const auto&... field) { (fn(field), ...); }, R::Fields());
}

}  // namespace record
