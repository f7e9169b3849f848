#pragma once
// Converts one record into another through their field lists: each field of the target takes
// the source's field of the same JSON key. Nested records, optionals and lists convert the same
// way, element by element; fields whose values do not convert (a time into a text, say), keys
// the source lacks and embedded records of the source are left for the caller.
//
//   protocol::ReviewGroup g = json::Convert<protocol::ReviewGroup>(stored);

#include <cstddef>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/json.h"
#include "util/shared_text.h"

namespace quarvel::util::json {

template <Record To, Record From>
To Convert(const From& from);

namespace detail {

template <class D>
struct descMember;
template <class C, class M>
struct descMember<FieldDesc<C, M>> {
  using type = M;
  static constexpr bool embedded = false;
};
template <class C, class M>
struct descMember<EmbedDesc<C, M>> {
  using type = M;
  static constexpr bool embedded = true;
};

template <class D>
constexpr std::string_view descKey(const D& d) {
  if constexpr (descMember<D>::embedded)
    return {};
  else
    return d.key;
}

template <class T>
constexpr std::size_t fieldCount() {
  return std::tuple_size_v<decltype(T::JsonFields())>;
}

// The index of the source's own field with the key; fieldCount<From>() when none.
template <class From, std::size_t... J>
constexpr std::size_t findKey(std::string_view key, std::index_sequence<J...>) {
  constexpr auto fields = From::JsonFields();
  std::size_t found = sizeof...(J);
  ((found == sizeof...(J) && !key.empty() && descKey(std::get<J>(fields)) == key ? (void)(found = J)
                                                                                 : (void)0),
   ...);
  return found;
}
template <class From>
constexpr std::size_t fieldIndex(std::string_view key) {
  return findKey<From>(key, std::make_index_sequence<fieldCount<From>()>{});
}

template <class T>
struct isOptional : std::false_type {};
template <class T>
struct isOptional<std::optional<T>> : std::true_type {};
template <class T>
struct isVector : std::false_type {};
template <class T, class A>
struct isVector<std::vector<T, A>> : std::true_type {};

// A shared text and a plain one are the same JSON string.
template <class A, class B>
constexpr bool isTextPair = (std::is_same_v<A, SharedText> && std::is_same_v<B, std::string>) ||
                            (std::is_same_v<A, std::string> && std::is_same_v<B, SharedText>);

template <class A, class B>
constexpr bool convertible() {
  if constexpr (std::is_same_v<A, B> || isTextPair<A, B>)
    return true;
  else if constexpr (Record<A> && Record<B>)
    return true;
  else if constexpr (isOptional<A>::value && isOptional<B>::value)
    return convertible<typename A::value_type, typename B::value_type>();
  else if constexpr (isVector<A>::value && isVector<B>::value)
    return convertible<typename A::value_type, typename B::value_type>();
  else
    return false;
}

template <class A, class B>
void convertValue(const A& a, B& b) {
  if constexpr (std::is_same_v<A, B>) {
    b = a;
  } else if constexpr (isTextPair<A, B>) {
    b = B(a);
  } else if constexpr (Record<A> && Record<B>) {
    b = Convert<B>(a);
  } else if constexpr (isOptional<A>::value) {
    if (a) {
      b.emplace();
      convertValue(*a, *b);
    } else {
      b.reset();
    }
  } else {
    b.clear();
    b.reserve(a.size());
    for (const auto& item : a) convertValue(item, b.emplace_back());
  }
}

template <class To, class From>
void copyFields(const From& from, To& to);

template <std::size_t I, class To, class From>
void copyField(const From& from, To& to) {
  constexpr auto target = std::get<I>(To::JsonFields());
  using T = std::remove_cvref_t<decltype(target)>;
  if constexpr (descMember<T>::embedded) {
    copyFields(from, to.*(target.member));
  } else {
    constexpr std::size_t j = fieldIndex<From>(target.key);
    if constexpr (j < fieldCount<From>()) {
      constexpr auto source = std::get<j>(From::JsonFields());
      using S = std::remove_cvref_t<decltype(source)>;
      if constexpr (convertible<typename descMember<S>::type, typename descMember<T>::type>())
        convertValue(from.*(source.member), to.*(target.member));
    }
  }
}

template <class To, class From>
void copyFields(const From& from, To& to) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (copyField<I>(from, to), ...);
  }
  (std::make_index_sequence<fieldCount<To>()>{});
}

}  // namespace detail

// Sets every field of to that has a field of the same key in from, as described above.
template <Record To, Record From>
void CopyFields(const From& from, To& to) {
  detail::copyFields(from, to);
}

template <Record To, Record From>
To Convert(const From& from) {
  To to{};
  detail::copyFields(from, to);
  return to;
}

}  // namespace quarvel::util::json
