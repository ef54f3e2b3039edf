#include "VeltoCore/Journal/Plan/StepContent.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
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

// Reads up to `wanted` bytes, repeating reads interrupted by a signal. Returns 0 at the
// end of the file.
std::size_t readSome(int fd, std::uint8_t* buffer, std::size_t wanted,
                     const std::filesystem::path& url) {
    for (;;) {
        ssize_t got = ::read(fd, buffer, wanted);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno == EINTR) continue;
        throw JournalError::io(url, errno);
    }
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
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

std::vector<std::uint8_t> StepContent::prefixBytes(std::int64_t count, int fd,
                                                   const std::filesystem::path& url) {
    std::vector<std::uint8_t> out;
    if (count <= 0) return out;
    auto total = static_cast<std::size_t>(count);
    out.resize(total);
    std::size_t have = 0;
    while (have < total) {
        std::size_t got = readSome(fd, out.data() + have, std::min(kReadSize, total - have), url);
        if (got == 0) throw JournalError::conflict(url);
        have += got;
    }
    return out;
}

StepContent StepContent::make(const std::filesystem::path& file, const StoredPath& path) {
    return PlanFiles::withRegularFile(file, [&](int fd, std::int64_t size) {
        if (size <= kInlineLimit) return inlineBytes(prefixBytes(size, fd, file));

        std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> context(EVP_MD_CTX_new());
        if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
            throw JournalError::io(file, ENOMEM);
        }
        std::vector<std::uint8_t> buffer(kReadSize);
        auto remaining = static_cast<std::uint64_t>(size);
        while (remaining > 0) {
            auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(kReadSize, remaining));
            std::size_t got = readSome(fd, buffer.data(), wanted, file);
            if (got == 0) throw JournalError::conflict(file);
            EVP_DigestUpdate(context.get(), buffer.data(), got);
            remaining -= got;
        }
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(context.get(), digest, &length);

        StepContent content;
        content.sha256 = storage::ContentHash::hex(digest, length);
        content.file = File{path, size};
        return content;
    });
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
    velto::core::hashCombine(seed, content.bytes.has_value());
    if (content.bytes) {
        velto::core::hashInto(seed,
                              std::string_view(reinterpret_cast<const char*>(content.bytes->data()),
                                               content.bytes->size()));
    }
    velto::core::hashInto(seed, content.blob);
    velto::core::hashInto(seed, content.file);
    return seed;
}
