// Type tests of the record codecs over field tables (jsonfields, the bus's BSON codec, the post
// writer, quorvel/valid): whether a member is an optional or a list. Kept apart from jsonfields.h
// so that a codec needs no JSON library to use them.
//
// Thread safety: compile-time only.
#pragma once

#include <optional>
#include <type_traits>
#include <vector>

namespace orvane::common::lib::jsonfields {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

}  // namespace orvane::common::lib::jsonfields
