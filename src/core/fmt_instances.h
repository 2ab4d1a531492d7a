// fmt's formatting engine, made once. fmt 9 declares only a few of its
// instantiations extern, so every source that formats with arguments (each
// spdlog call does) compiled the whole engine, floating-point output
// included, at our optimisation level: half the compile time of a small
// source. The shared fmt library holds this instantiation already
// (format.cc makes it); this declaration has every includer use that one.
// The precompiled headers carry it to every source that uses them.
#pragma once

#include <fmt/format.h>

#if FMT_VERSION >= 90000 && FMT_VERSION < 100000 && !defined(FMT_HEADER_ONLY)
FMT_BEGIN_NAMESPACE
namespace detail {
extern template void vformat_to<char>(buffer<char>&, basic_string_view<char>,
                                      basic_format_args<FMT_BUFFER_CONTEXT(type_identity_t<char>)>, locale_ref);
}  // namespace detail
FMT_END_NAMESPACE
#endif
