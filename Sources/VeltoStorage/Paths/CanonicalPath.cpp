#include "VeltoStorage/Paths/CanonicalPath.hpp"

#include "VeltoBase/Text/Unicode.hpp"
#include "VeltoStorage/Paths/PathAlias.hpp"

namespace velto::storage {

CanonicalPath::CanonicalPath(const std::filesystem::path& url)
    : string_(PathAlias::fold(PathAlias::standardized(url))) {}

bool operator==(const CanonicalPath& a, const CanonicalPath& b) {
    return base::canonicallyEqual(a.string_, b.string_);
}

std::size_t CanonicalPath::hash() const {
    return base::canonicalHash(string_);
}

}  // namespace velto::storage
