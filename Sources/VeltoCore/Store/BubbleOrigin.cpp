#include "VeltoCore/Store/BubbleOrigin.hpp"

#include "VeltoBase/Platform/FileUrl.hpp"

namespace velto::core {

namespace {

// 2001-01-01T00:00:00Z in seconds since 1970.
constexpr std::int64_t kReferenceDate = 978307200;

double referenceSeconds(BubbleOrigin::Time time) {
    auto micros = time.time_since_epoch().count() - kReferenceDate * 1'000'000;
    return static_cast<double>(micros) / 1e6;
}

}  // namespace

void BubbleOrigin::write(base::JsonWriter& writer) const {
    writer.beginObject();
    if (folderURL) {
        writer.key("folderURL");
        writer.string(base::FileUrl::string(*folderURL, true));
    }
    if (isOBJContainer) {
        writer.key("isOBJContainer");
        writer.boolean(*isOBJContainer);
    }
    writer.key("lastSeen");
    writer.number(referenceSeconds(lastSeen));
    if (name) {
        writer.key("name");
        writer.string(*name);
    }
    if (orphanedAt) {
        writer.key("orphanedAt");
        writer.number(referenceSeconds(*orphanedAt));
    }
    writer.endObject();
}

}  // namespace velto::core
