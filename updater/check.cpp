/*
 * Asks the update server for the signed description and decides whether it offers something newer
 * than the running version. The body is gathered in memory by a size-limited sink, read as an
 * envelope, verified against the configured key, platform and origin, and only then are the
 * versions compared. An empty optional means there is nothing to offer, while a failure means the
 * check could not be completed. The query functions turn the same result into one line of JSON.
 */
#include "updater/check.hpp"

#include <algorithm>

#include "updater/package_managed.hpp"
#include "updater/semver.hpp"
#include "updater/update_client.hpp"

namespace quillmoor::updater {
namespace {

// Collects the description body within its limits.
class DescriptionSink final : public ResponseSink {
public:
    // Refuses an announced oversize before any of the body is stored. A response without a content
    // length passes here and is held to the limit by on_body.
    Result<void> on_response(long, std::optional<std::uint64_t> content_length) override {
        if (content_length && *content_length > kMaxDescriptionBytes) {
            return fail("Ответ сервера обновлений слишком большой.");
        }
        return {};
    }

    Result<void> on_body(std::span<const std::byte> bytes) override {
        // Keep at most one byte past the limit: enough to know it was exceeded.
        const std::size_t room = kMaxDescriptionBytes + 1 - body_.size();
        const std::size_t take = std::min(room, bytes.size());
        body_.append(reinterpret_cast<const char*>(bytes.data()), take);
        if (body_.size() > kMaxDescriptionBytes) return fail("Описание обновления слишком большое.");
        return {};
    }

    const std::string& body() const { return body_; }

private:
    std::string body_;
};

}  // namespace

CheckResult check_for_update(const UpdaterConfig& config) {
    // The package manager updates this copy: nothing is asked of the update server.
    if (config.package_managed) return std::optional<VerifiedUpdate>();
    QM_TRY(UpdateClient client,
           UpdateClient::create(config.client, config.running_version, "Не удалось подготовить проверку обновлений"));
    DescriptionSink sink;
    const std::string location = config.server_origin + std::string(config.platform.description_path);
    if (auto fetched = client.get(location, RequestTimeout::description, sink,
                                  {"Не удалось проверить обновления", "Не удалось получить описание обновления"});
        !fetched) {
        return fail(fetched.error());
    }
    // Not const, because the envelope is moved into the result at the end; verification only reads
    // it.
    auto envelope = read_envelope(sink.body());
    if (!envelope) return with_context("Сервер вернул некорректное описание обновления", envelope.error());
    QM_TRY(const VerificationKey key, load_verification_key(config.verification_key_text));
    QM_TRY(Payload payload, verify_update_description(*envelope, key, config.platform, config.server_origin));

    // Both versions must parse before they are compared, so an unreadable running version fails
    // the check instead of counting as up to date.
    QM_TRY(const Version offered, parse_version(payload.version));
    QM_TRY(const Version running, parse_version(config.running_version));
    if (!is_newer(offered, running)) return std::optional<VerifiedUpdate>();
    // The envelope travels with the payload so that a later step can still get at the signed
    // original.
    return std::optional<VerifiedUpdate>(VerifiedUpdate{std::move(payload), std::move(envelope).value()});
}

CheckResult check_for_update() { return check_for_update(default_updater_config()); }

Result<std::string> run_check_updates_query(const UpdaterConfig& config) {
    QM_TRY(const std::optional<VerifiedUpdate> update, check_for_update(config));
    json::Value line = json::Value::object();
    // An empty optional becomes an explicit null, so "available" is present in every successful
    // answer. A failed check has already returned and produces no line.
    line["available"] = update ? payload_to_sorted_json(update->payload) : json::Value(nullptr);
    if (config.package_managed) line["managed"] = kPackageManagedMessage;
    line["version"] = config.running_version;
    return json::write_compact(line);
}

Result<std::string> run_check_updates_query() { return run_check_updates_query(default_updater_config()); }

}  // namespace quillmoor::updater
