#include "VeltoStorage/Files/ContentHash.hpp"

#include <openssl/evp.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <vector>

#include "VeltoBase/Concurrency/Task.hpp"

#include "VeltoStorage/Files/FileStream.hpp"

namespace velto::storage {

namespace {

// Looked up once: asking OpenSSL for the algorithm by name on every hash costs more than
// hashing a small file.
const EVP_MD* sha256Algorithm() {
    static const EVP_MD* algorithm = [] {
        const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        return fetched != nullptr ? fetched : EVP_sha256();
    }();
    return algorithm;
}

}  // namespace

ContentHash::Running::Running() : context_(EVP_MD_CTX_new()) {
    auto* context = static_cast<EVP_MD_CTX*>(context_);
    if (context == nullptr || EVP_DigestInit_ex(context, sha256Algorithm(), nullptr) != 1) {
        EVP_MD_CTX_free(context);
        throw std::bad_alloc();
    }
}

ContentHash::Running::~Running() {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_));
}

void ContentHash::Running::update(const void* data, std::size_t count) {
    if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), data, count) != 1) {
        throw std::bad_alloc();
    }
}

std::string ContentHash::Running::finish() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_), digest, &length) != 1) {
        throw std::bad_alloc();
    }
    return hex(digest, length);
}

struct ContentHash::Background::Shared {
    struct Piece {
        int buffer;
        std::size_t count;
    };

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::unique_ptr<char[]>> buffers;
    // Helpers still to take each buffer; it is free again at 0.
    std::vector<int> users;
    std::vector<int> free;           // buffers the caller may fill
    std::deque<Piece> toHash;        // filled, in content order, not hashed yet
    std::deque<Piece> toSink;        // filled, in content order, not given to the sink yet
    bool ended = false;              // nothing more comes: take what is queued, then stop
    bool abandoned = false;          // nothing more is wanted: stop at once
    std::exception_ptr sinkFailure;  // the sink threw: nothing more is given to it
    bool hashFailed = false;         // the hash threw; `finish` rethrows it

    // Takes the pieces of `queue` in order until the end; false when abandoned.
    template <class Take>
    bool drain(std::deque<Piece>& queue, std::unique_lock<std::mutex>& lock, Take&& take) {
        for (;;) {
            changed.wait(lock, [&] { return abandoned || ended || !queue.empty(); });
            if (abandoned) return false;
            if (queue.empty()) return true;
            const Piece piece = queue.front();
            queue.pop_front();
            lock.unlock();
            take(buffers[static_cast<std::size_t>(piece.buffer)].get(), piece.count);
            lock.lock();
            if (--users[static_cast<std::size_t>(piece.buffer)] == 0) free.push_back(piece.buffer);
            changed.notify_all();
        }
    }

    std::string hashAll() {
        Running digest;
        std::unique_lock lock(mutex);
        try {
            drain(toHash, lock,
                  [&](const char* bytes, std::size_t count) { digest.update(bytes, count); });
        } catch (...) {
            if (!lock.owns_lock()) lock.lock();
            hashFailed = true;
            changed.notify_all();
            throw;
        }
        lock.unlock();
        return digest.finish();
    }

    void sinkAll(const Sink& sink) {
        std::unique_lock lock(mutex);
        try {
            drain(toSink, lock, sink);
        } catch (...) {
            if (!lock.owns_lock()) lock.lock();
            sinkFailure = std::current_exception();
            changed.notify_all();
        }
    }
};

struct ContentHash::Background::Helpers {
    base::Task<std::string> hash;
    std::optional<base::Task<void>> sink;
};

ContentHash::Background::Background(std::size_t bufferSize, std::size_t depth, Sink sink)
    : bufferSize_(bufferSize), shared_(std::make_shared<Shared>()) {
    if (depth == 0) depth = 1;
    for (std::size_t i = 0; i < depth; ++i) {
        shared_->buffers.push_back(std::make_unique<char[]>(bufferSize));
        shared_->users.push_back(0);
        shared_->free.push_back(static_cast<int>(i));
    }
    // The hash only reads memory and needs none of the caller's task-local values; the sink
    // works for the caller and sees them.
    helpers_ = std::make_unique<Helpers>(
        Helpers{base::Task<std::string>::detached([shared = shared_] { return shared->hashAll(); }),
                std::nullopt});
    if (sink) {
        helpers_->sink.emplace(
            [shared = shared_, sink = std::move(sink)] { shared->sinkAll(sink); });
    }
}

ContentHash::Background::~Background() {
    if (!helpers_) return;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->abandoned = true;
    }
    shared_->changed.notify_all();
    helpers_->hash.wait();
    if (helpers_->sink) helpers_->sink->wait();
}

char* ContentHash::Background::next() {
    if (lent_ < 0) {
        std::unique_lock lock(shared_->mutex);
        shared_->changed.wait(lock, [&] {
            return shared_->hashFailed || shared_->sinkFailure || !shared_->free.empty();
        });
        if (shared_->hashFailed || shared_->sinkFailure) {
            lock.unlock();
            finish();  // rethrows the helper's error
        }
        lent_ = shared_->free.back();
        shared_->free.pop_back();
    }
    return shared_->buffers[static_cast<std::size_t>(lent_)].get();
}

void ContentHash::Background::add(std::size_t count) {
    if (lent_ < 0) return;
    {
        std::lock_guard lock(shared_->mutex);
        const Shared::Piece piece{lent_, count};
        shared_->toHash.push_back(piece);
        int users = 1;
        if (helpers_->sink) {
            shared_->toSink.push_back(piece);
            ++users;
        }
        shared_->users[static_cast<std::size_t>(lent_)] = users;
    }
    lent_ = -1;
    shared_->changed.notify_all();
}

std::string ContentHash::Background::finish() {
    if (!helpers_) throw std::logic_error("a background hash finished twice");
    {
        std::lock_guard lock(shared_->mutex);
        // After a failure the rest is not wanted.
        if (shared_->hashFailed || shared_->sinkFailure) {
            shared_->abandoned = true;
        } else {
            shared_->ended = true;
        }
    }
    shared_->changed.notify_all();
    const std::unique_ptr<Helpers> helpers = std::move(helpers_);
    if (helpers->sink) helpers->sink->get();
    std::string digest;
    try {
        digest = helpers->hash.get();
    } catch (...) {
        if (!shared_->sinkFailure) throw;
    }
    if (shared_->sinkFailure) std::rethrow_exception(shared_->sinkFailure);
    return digest;
}

std::string ContentHash::hex(const unsigned char* digest, std::size_t length) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text(length * 2, '0');
    for (std::size_t i = 0; i < length; ++i) {
        text[2 * i] = kDigits[digest[i] >> 4];
        text[2 * i + 1] = kDigits[digest[i] & 0x0f];
    }
    return text;
}

bool ContentHash::isDigest(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::string ContentHash::sha256(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Digesting memory fails only when OpenSSL cannot allocate its context.
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, sha256Algorithm(), nullptr) != 1) {
        throw std::bad_alloc();
    }
    return hex(digest, length);
}

std::string ContentHash::sha256(std::span<const std::byte> bytes) {
    return sha256(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string ContentHash::sha256File(FileSystem& fs, const std::filesystem::path& file) {
    FileStream reading;
    reading.seeking = &fs;
    reading.read = [&fs](int fd, void* buffer, size_t count) { return fs.read(fd, buffer, count); };
    return reading.consume(fs, file, std::nullopt, file);
}

}  // namespace velto::storage
