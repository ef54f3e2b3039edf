#include <cerrno>
#include <span>

#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/Plan/PlanBuilder.hpp"
#include "VeltoCore/Journal/Plan/PlanFiles.hpp"
#include "VeltoCore/Journal/Plan/StepContent.hpp"
#include "VeltoCore/Store/Layout/StoreLayout.hpp"
#include "VeltoStorage/Files/ContentHash.hpp"

namespace velto::core {

namespace {

std::string digestOf(const std::vector<std::uint8_t>& bytes) {
    return storage::ContentHash::sha256(std::as_bytes(std::span(bytes)));
}

}  // namespace

std::vector<std::uint8_t> StepContent::load(const PlanBuilder& builder) const {
    const int bodies = int(bytes.has_value()) + int(blob.has_value()) + int(file.has_value());
    if (bodies != 1) throw JournalError::invalidRecord("content without exactly one body");

    if (bytes) {
        if (digestOf(*bytes) != sha256) throw JournalError::invalidRecord("inline body digest");
        return *bytes;
    }

    if (blob) {
        if (*blob != sha256 || !isDigest(*blob)) throw JournalError::invalidRecord("blob name");
        const auto& context = builder.context();
        auto url = context.layout.journal(context.root) / "blobs" / *blob;
        const PlanFiles& files = builder.files();
        auto info = files.info(url);
        if (!info || !info->isRegular()) throw JournalError::invalidRecord("blob missing");
        std::vector<std::uint8_t> body;
        try {
            body = files.withRegularFile(
                url, [&](int fd, std::int64_t size) { return files.readPrefix(fd, size, url); });
        } catch (const JournalError& error) {
            // The blob belongs to the record: one that vanished or shrank is damage.
            if (error.kind() == JournalError::Kind::conflict) {
                throw JournalError::invalidRecord("blob unreadable");
            }
            throw;
        }
        if (digestOf(body) != sha256) throw JournalError::invalidRecord("blob body digest");
        return body;
    }

    if (file->count < 0) throw JournalError::invalidRecord("negative count");
    auto url = builder.resolve(file->path);
    const PlanFiles& files = builder.files();
    return files.withRegularFile(url, [&](int fd, std::int64_t size) {
        if (size < file->count) throw JournalError::conflict(url);
        auto body = files.readPrefix(fd, file->count, url);
        if (digestOf(body) != sha256) throw JournalError::conflict(url);
        return body;
    });
}

}  // namespace velto::core
