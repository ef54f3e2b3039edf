#include "VeltoCore/Journal/PathFixupTicket.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "VeltoBase/Json/Iso8601.hpp"

namespace velto::core {

namespace {

using Status = PathFixupTicket::Candidate::Status;

constexpr std::array<std::string_view, 6> kStatusNames{"pending",    "fixed",   "unchanged",
                                                       "unresolved", "skipped", "failed"};

void writeStrings(base::JsonWriter& writer, const std::vector<std::string>& values) {
    writer.beginArray();
    for (const std::string& value : values)
        writer.string(value);
    writer.endArray();
}

std::vector<std::string> strings(const PlanJsonValue& value) {
    return value.list([](const PlanJsonValue& element) { return element.string(); });
}

template <class T, class Read>
std::optional<T> optionalOf(const PlanJsonValue& value, std::string_view key, Read read) {
    if (const auto member = value.optional(key)) return read(*member);
    return std::nullopt;
}

std::optional<std::string> optionalString(const PlanJsonValue& value, std::string_view key) {
    return optionalOf<std::string>(value, key,
                                   [](const PlanJsonValue& member) { return member.string(); });
}

}  // namespace

// MARK: Pair

void PathFixupTicket::Pair::encode(base::JsonWriter& writer) const {
    writer.beginObject();
    writer.key("newAbsolute");
    writeStrings(writer, newAbsolute);
    writer.key("newPath");
    writer.string(newPath);
    writer.key("oldAbsolute");
    writeStrings(writer, oldAbsolute);
    writer.key("oldPath");
    writer.string(oldPath);
    writer.key("scopes");
    writeStrings(writer, scopes);
    writer.key("uuid");
    writer.string(uuid);
    writer.endObject();
}

PathFixupTicket::Pair PathFixupTicket::Pair::decode(const PlanJsonValue& value) {
    Pair pair;
    pair.uuid = value.required("uuid").string();
    pair.oldPath = value.required("oldPath").string();
    pair.newPath = value.required("newPath").string();
    pair.oldAbsolute = strings(value.required("oldAbsolute"));
    pair.newAbsolute = strings(value.required("newAbsolute"));
    pair.scopes = strings(value.required("scopes"));
    return pair;
}

// MARK: Candidate

void PathFixupTicket::Candidate::Repair::encode(base::JsonWriter& writer) const {
    writer.beginObject();
    writer.key("at");
    PlanJson::writeReferenceDate(writer, at);
    writer.key("id");
    writer.string(id);
    writer.endObject();
}

PathFixupTicket::Candidate::Repair PathFixupTicket::Candidate::Repair::decode(
    const PlanJsonValue& value) {
    return Repair{value.required("id").string(), value.required("at").referenceDate()};
}

std::string_view PathFixupTicket::Candidate::statusName(Status status) {
    return kStatusNames[static_cast<std::size_t>(status)];
}

std::optional<Status> PathFixupTicket::Candidate::statusNamed(std::string_view name) {
    const auto found = std::ranges::find(kStatusNames, name);
    if (found == kStatusNames.end()) return std::nullopt;
    return static_cast<Status>(found - kStatusNames.begin());
}

void PathFixupTicket::Candidate::encode(base::JsonWriter& writer) const {
    writer.beginObject();
    writer.key("attempts");
    writer.number(attempts);
    if (failure) {
        writer.key("failure");
        writer.string(*failure);
    }
    if (fixedAt) {
        writer.key("fixedAt");
        PlanJson::writeReferenceDate(writer, *fixedAt);
    }
    if (owner) {
        writer.key("owner");
        writer.string(*owner);
    }
    writer.key("path");
    writer.string(path);
    if (recordID) {
        writer.key("recordID");
        writer.string(*recordID);
    }
    if (repairs) {
        writer.key("repairs");
        PlanJson::writeList(writer, *repairs);
    }
    if (sourceBase) {
        writer.key("sourceBase");
        writer.string(*sourceBase);
    }
    writer.key("status");
    writer.string(statusName(status));
    if (unresolved) {
        writer.key("unresolved");
        writeStrings(writer, *unresolved);
    }
    writer.endObject();
}

PathFixupTicket::Candidate PathFixupTicket::Candidate::decode(const PlanJsonValue& value) {
    Candidate candidate;
    candidate.path = value.required("path").string();
    candidate.status = static_cast<Status>(value.required("status").oneOf(kStatusNames, "Status"));
    candidate.attempts = value.required("attempts").int64();
    candidate.recordID = optionalString(value, "recordID");
    candidate.unresolved = optionalOf<std::vector<std::string>>(value, "unresolved", strings);
    candidate.failure = optionalString(value, "failure");
    candidate.fixedAt = optionalOf<PlanTime>(
        value, "fixedAt", [](const PlanJsonValue& member) { return member.referenceDate(); });
    candidate.owner = optionalString(value, "owner");
    candidate.sourceBase = optionalString(value, "sourceBase");
    candidate.repairs = optionalOf<std::vector<Repair>>(
        value, "repairs", [](const PlanJsonValue& member) { return member.listOf<Repair>(); });
    return candidate;
}

// MARK: Ticket

void PathFixupTicket::settleStatus(PlanTime now) {
    const auto any = [&](Status wanted) {
        return candidates && std::ranges::any_of(*candidates, [&](const Candidate& candidate) {
                   return candidate.status == wanted;
               });
    };
    if (any(Status::pending)) {
        status = pending;
        return;
    }
    status = any(Status::unresolved) ? unresolved : done;
    if (!finishedAt) finishedAt = timeText(now);
}

void PathFixupTicket::encode(base::JsonWriter& writer) const {
    writer.beginObject();
    if (candidates) {
        writer.key("candidates");
        PlanJson::writeList(writer, *candidates);
    }
    writer.key("createdAt");
    writer.string(createdAt);
    if (finishedAt) {
        writer.key("finishedAt");
        writer.string(*finishedAt);
    }
    if (incremental) {
        writer.key("incremental");
        writer.boolean(*incremental);
    }
    writer.key("pairs");
    PlanJson::writeList(writer, pairs);
    writer.key("recordID");
    writer.string(recordID);
    if (residuals) {
        writer.key("residuals");
        PlanJson::writeList(writer, *residuals);
    }
    writer.key("status");
    writer.string(status);
    if (verificationPass) {
        writer.key("verificationPass");
        writer.number(*verificationPass);
    }
    if (verifiedAt) {
        writer.key("verifiedAt");
        writer.string(*verifiedAt);
    }
    writer.endObject();
}

PathFixupTicket PathFixupTicket::decode(const PlanJsonValue& value) {
    PathFixupTicket ticket;
    ticket.recordID = value.required("recordID").string();
    ticket.createdAt = value.required("createdAt").string();
    ticket.status = value.required("status").string();
    ticket.pairs = value.required("pairs").listOf<Pair>();
    ticket.candidates = optionalOf<std::vector<Candidate>>(
        value, "candidates",
        [](const PlanJsonValue& member) { return member.listOf<Candidate>(); });
    ticket.finishedAt = optionalString(value, "finishedAt");
    ticket.incremental = optionalOf<bool>(
        value, "incremental", [](const PlanJsonValue& member) { return member.boolean(); });
    ticket.verificationPass = optionalOf<std::int64_t>(
        value, "verificationPass", [](const PlanJsonValue& member) { return member.int64(); });
    ticket.verifiedAt = optionalString(value, "verifiedAt");
    ticket.residuals = optionalOf<std::vector<PathDiagnostic>>(
        value, "residuals",
        [](const PlanJsonValue& member) { return member.list(&PathDiagnostic::decode); });
    return ticket;
}

std::string PathFixupTicket::encoded() const {
    base::JsonWriter writer(base::JsonWriteOptions{.pretty = true, .sortedKeys = true});
    encode(writer);
    return writer.take();
}

PathFixupTicket PathFixupTicket::decoded(std::string_view bytes) {
    return PlanJson::decode<PathFixupTicket>(bytes);
}

std::string PathFixupTicket::timeText(PlanTime time) {
    return base::Iso8601::format(time);
}

std::optional<PlanTime> PathFixupTicket::parseTime(std::string_view text) {
    return base::Iso8601::parse(text, base::Iso8601Options{.allowOffset = true});
}

PlanTime PathFixupTicket::creationTime() const {
    if (auto time = parseTime(createdAt)) return *time;
    throw DecodingError(DecodingError::Kind::dataCorrupted, {"createdAt"},
                        "Expected date string to be ISO8601-formatted.");
}

// MARK: Summary

void PathFixupSummary::add(const PathFixupTicket& ticket) {
    ++tickets;
    if (!ticket.candidates) return;
    for (const PathFixupTicket::Candidate& candidate : *ticket.candidates) {
        switch (candidate.status) {
            case Status::pending:
                ++pendingFiles;
                break;
            case Status::fixed:
                ++fixedFiles;
                break;
            case Status::unresolved:
                ++unresolvedFiles;
                break;
            case Status::unchanged:
            case Status::skipped:
            case Status::failed:
                break;
        }
        if (candidate.unresolved)
            unresolvedHits += static_cast<std::int64_t>(candidate.unresolved->size());
    }
}

PathFixupSummary PathFixupSummary::of(std::span<const PathFixupTicket> tickets) {
    PathFixupSummary summary;
    for (const PathFixupTicket& ticket : tickets)
        summary.add(ticket);
    return summary;
}

}  // namespace velto::core
