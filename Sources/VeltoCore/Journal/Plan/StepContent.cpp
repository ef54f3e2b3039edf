#include "VeltoCore/Journal/Plan/StepContent.hpp"

#include <openssl/evp.h>

#include <cerrno>
#include <memory>
#include <span>

#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/Plan/PlanFiles.hpp"
#include "VeltoCore/Records/PlanJson.hpp"
#include "VeltoStorage/Files/ContentHash.hpp"

namespace velto::core {

namespace {

std::string sha256Of(const std::vector<std::uint8_t>& bytes) {
    return storage::ContentHash::sha256(std::as_bytes(std::span(bytes)));
}

struct DigestContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

StepContent StepContent::inlineBytes(std::vector<std::uint8_t> bytes) {
    StepContent content;
    content.sha256 = sha256Of(bytes);
    content.bytes = std::move(bytes);
    return content;
}

bool StepContent::isDigest(std::string_view text) {
    return storage::ContentHash::isDigest(text);
}

StepContent StepContent::make(const PlanFiles& files, const std::filesystem::path& file,
                              const StoredPath& path) {
    return files.withRegularFile(file, [&](int fd, std::int64_t size) {
        return make(files, fd, size, file, [&] { return path; });
    });
}

StepContent StepContent::make(const PlanFiles& files, int fd, std::int64_t size,
                              const std::filesystem::path& file,
                              const std::function<StoredPath()>& path) {
    if (size <= kInlineLimit) return inlineBytes(files.readPrefix(fd, size, file));

    std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        throw JournalError::io(file, ENOMEM);
    }
    std::int64_t got = files.stream(fd, file, size, [&](std::span<const std::uint8_t> piece) {
        EVP_DigestUpdate(context.get(), piece.data(), piece.size());
    });
    if (got < size) throw JournalError::conflict(file);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);

    StepContent content;
    content.sha256 = storage::ContentHash::hex(digest, length);
    content.file = File{path(), size};
    return content;
}

void StepContent::encode(base::JsonWriter& writer) const {
    writer.beginObject();
    writer.key("sha256");
    writer.string(sha256);
    if (bytes) {
        writer.key("bytes");
        PlanJson::writeBytes(writer, *bytes);
    }
    if (blob) {
        writer.key("blob");
        writer.string(*blob);
    }
    if (file) {
        writer.key("file");
        writer.beginObject();
        writer.key("path");
        file->path.encode(writer);
        writer.key("count");
        writer.number(file->count);
        writer.endObject();
    }
    writer.endObject();
}

StepContent StepContent::decode(const PlanJsonValue& value) {
    StepContent content;
    content.sha256 = value.required("sha256").string();
    if (auto bytes = value.optional("bytes")) content.bytes = bytes->base64();
    if (auto blob = value.optional("blob")) content.blob = blob->string();
    if (auto file = value.optional("file")) {
        StoredPath path = StoredPath::decode(file->required("path"));
        std::int64_t count = file->required("count").int64();
        content.file = File{std::move(path), count};
    }
    return content;
}

}  // namespace velto::core

std::size_t std::hash<velto::core::StepContent::File>::operator()(
    const velto::core::StepContent::File& file) const {
    std::size_t seed = 0;
    velto::core::hashInto(seed, file.path);
    velto::core::hashInto(seed, file.count);
    return seed;
}

std::size_t std::hash<velto::core::StepContent>::operator()(
    const velto::core::StepContent& content) const {
    std::size_t seed = 0;
    velto::core::hashInto(seed, content.sha256);
    velto::core::mixHash(seed, content.bytes.has_value());
    if (content.bytes) {
        velto::core::hashInto(seed,
                              std::string_view(reinterpret_cast<const char*>(content.bytes->data()),
                                               content.bytes->size()));
    }
    velto::core::hashInto(seed, content.blob);
    velto::core::hashInto(seed, content.file);
    return seed;
}
