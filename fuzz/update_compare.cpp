// The update service's comparison of two dotted version texts. The input holds both texts,
// separated by the first NUL byte (without one, the input is compared with itself).
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "FuzzCheck.h"
#include "update/ServiceEndpoints.h"

using tarnwell::UpdateRelease;
using tarnwell::VersionOrder;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const char* bytes = reinterpret_cast<const char*>(data);
    const auto* nul = static_cast<const char*>(std::memchr(bytes, 0, size));
    const std::size_t aSize = nul ? static_cast<std::size_t>(nul - bytes) : size;
    const QString a = QString::fromUtf8(bytes, static_cast<qsizetype>(aSize));
    const QString b =
        nul ? QString::fromUtf8(nul + 1, static_cast<qsizetype>(size - aSize - 1)) : a;

    const auto ab = UpdateRelease::compare(a, b);
    const auto ba = UpdateRelease::compare(b, a);
    const auto aa = UpdateRelease::compare(a, a);
    const auto bb = UpdateRelease::compare(b, b);
    // Valid texts compare with themselves as the same; an invalid one gives nothing either way.
    FUZZ_CHECK(!aa || *aa == VersionOrder::same);
    FUZZ_CHECK(!bb || *bb == VersionOrder::same);
    FUZZ_CHECK(ab.has_value() == (aa.has_value() && bb.has_value()));
    // The order is antisymmetric.
    FUZZ_CHECK(ab.has_value() == ba.has_value());
    if (ab) {
        const VersionOrder flipped = *ab == VersionOrder::ascending    ? VersionOrder::descending
                                     : *ab == VersionOrder::descending ? VersionOrder::ascending
                                                                       : VersionOrder::same;
        FUZZ_CHECK(*ba == flipped);
        // Padding with ".0" up to three numbers changes nothing.
        if (a.count(u'.') < 2) {
            const auto padded = UpdateRelease::compare(a + QStringLiteral(".0"), b);
            FUZZ_CHECK(padded && *padded == *ab);
        }
    }
    return 0;
}
