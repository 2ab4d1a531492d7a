// The container operations of record.h's stores, one small set per C++
// type. Only the generated table sources include this: each instantiates the
// operations of the containers its records hold (a vector of some record, a
// map of lists, ...) and names them among its externals; the scalar ones are
// made once in record.cpp. Hand-described stores are made with the helpers:
//
//   constexpr bind::Store kGrant = bind::record_store(record_shape(bind::Tag<Grant>{}));
//   constexpr bind::Store kGrants = bind::vector_store<Grant>(kGrant);
#pragma once

#include "protocol/record.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk::protocol::bind {

namespace ops {

template <class T>
struct Optional {
    static bool has(const void* p) { return static_cast<const std::optional<T>*>(p)->has_value(); }
    static void* emplace(void* p) { return &static_cast<std::optional<T>*>(p)->emplace(); }
    static const void* get(const void* p) {
        const auto& o = *static_cast<const std::optional<T>*>(p);
        return o ? &*o : nullptr;
    }
};

template <class T>
struct Shared {
    static bool has(const void* p) { return static_cast<const std::shared_ptr<T>*>(p)->get() != nullptr; }
    static void* emplace(void* p) {
        auto& s = *static_cast<std::shared_ptr<T>*>(p);
        s = std::make_shared<T>();
        return s.get();
    }
    static const void* get(const void* p) { return static_cast<const std::shared_ptr<T>*>(p)->get(); }
};

template <class T>
struct Vector {
    static std::size_t size(const void* p) { return static_cast<const std::vector<T>*>(p)->size(); }
    static void clear(void* p, std::size_t n) {
        auto& v = *static_cast<std::vector<T>*>(p);
        v.clear();
        v.reserve(n);
    }
    static void* append(void* p) { return &static_cast<std::vector<T>*>(p)->emplace_back(); }
    static const void* at(const void* p, std::size_t i) { return &(*static_cast<const std::vector<T>*>(p))[i]; }
};

template <class T>
struct Map {
    using M = std::map<std::string, T>;
    static std::size_t size(const void* p) { return static_cast<const M*>(p)->size(); }
    static void clear(void* p, std::size_t) { static_cast<M*>(p)->clear(); }
    static void* put(void* p, std::string_view key) {
        T& slot = (*static_cast<M*>(p))[std::string(key)];
        slot = T{};
        return &slot;
    }
    static void each(const void* p, void* context, void (*fn)(void*, std::string_view, const void*)) {
        for (const auto& [k, v] : *static_cast<const M*>(p)) fn(context, k, &v);
    }
};

// A custom leaf: `Codec::read(const boost::json::value&, std::string_view path)`
// gives core::Result<T>; `Codec::write(const T&)` gives the JSON value. The
// codec's own header brings Boost.JSON.
template <class Codec, class T>
struct Custom {
    static core::Result<void> read(const boost::json::value& v, void* out, std::string_view path) {
        auto r = Codec::read(v, path);
        if (!r) return core::fail(std::move(r.error()));
        *static_cast<T*>(out) = std::move(*r);
        return {};
    }
    static void write(const void* p, boost::json::value& out) { out = Codec::write(*static_cast<const T*>(p)); }
};

}  // namespace ops

template <class T>
inline constexpr Ops optional_ops{.has = &ops::Optional<T>::has,
                                  .emplace = &ops::Optional<T>::emplace,
                                  .get = &ops::Optional<T>::get};
template <class T>
inline constexpr Ops shared_ops{.has = &ops::Shared<T>::has,
                                .emplace = &ops::Shared<T>::emplace,
                                .get = &ops::Shared<T>::get};
template <class T>
inline constexpr Ops vector_ops{.size = &ops::Vector<T>::size,
                                .clear = &ops::Vector<T>::clear,
                                .append = &ops::Vector<T>::append,
                                .at = &ops::Vector<T>::at};
template <class T>
inline constexpr Ops map_ops{.size = &ops::Map<T>::size,
                             .clear = &ops::Map<T>::clear,
                             .put = &ops::Map<T>::put,
                             .each = &ops::Map<T>::each};
template <class Codec, class T>
inline constexpr Ops custom_ops{.read = &ops::Custom<Codec, T>::read, .write = &ops::Custom<Codec, T>::write};

// The store of a container of `T`, whose own store is `element`.
template <class T>
constexpr Store optional_store(const Store& element) {
    return Store{.kind = StoreKind::optional, .element_ = &element, .ops_ = &optional_ops<T>};
}
template <class T>
constexpr Store shared_store(const Store& element) {
    return Store{.kind = StoreKind::shared, .element_ = &element, .ops_ = &shared_ops<T>};
}
template <class T>
constexpr Store vector_store(const Store& element) {
    return Store{.kind = StoreKind::vector, .element_ = &element, .ops_ = &vector_ops<T>};
}
template <class T>
constexpr Store map_store(const Store& element) {
    return Store{.kind = StoreKind::map, .element_ = &element, .ops_ = &map_ops<T>};
}
template <class Codec, class T>
constexpr Store custom_store() {
    return Store{.kind = StoreKind::custom, .ops_ = &custom_ops<Codec, T>};
}

}  // namespace velk::protocol::bind
