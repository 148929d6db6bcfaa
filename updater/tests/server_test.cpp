// The update check and the download against a real HTTPS server on loopback.
#include <cstdlib>
#include <fstream>
#include <future>
#include <random>

#include <gtest/gtest.h>
#include <sodium.h>

#include "test_signing.hpp"
#include "tests/support/temp_env.hpp"
#include "update_server.hpp"
#include "updater/check.hpp"
#include "updater/download.hpp"

namespace quillmoor::updater {
namespace {

namespace fs = std::filesystem;
using testing::TestKeys;
using testing::UpdateServer;
using testing_support::ScopedEnv;

// The path the check is expected to request for the Linux platform. Tests replace the route under
// it to change what the check sees.
constexpr std::string_view kDescriptionPath = "/updates/linux/stable.json";
// Expected when a download has the signed length but not the signed digest.
constexpr std::string_view kMismatch = "Размер или контрольная сумма обновления не совпали. Установка отменена.";

// mkdtemp writes the final name over the X's in place, so the pattern has to be a writable string
// and not a temporary path's text.
fs::path make_temp_folder() {
    std::string pattern = (fs::temp_directory_path() / "quillmoor-update-e2e-XXXXXX").string();
    return ::mkdtemp(pattern.data());
}

// Hashes in one call straight through libsodium, so expected digests do not depend on the
// updater's own file hashing.
std::string sha256_hex(const std::string& data) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    char hex[2 * crypto_hash_sha256_BYTES + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return hex;
}

// Random release bytes are not valid UTF-8 in general and cannot travel as a JSON string, so
// routes that carry a body of such bytes take it as base64.
std::string base64_of(const std::string& data) {
    return base64_encode(std::span(reinterpret_cast<const unsigned char*>(data.data()), data.size()));
}

// One HTTPS server serves the whole suite, while folder, environment and configuration are new for
// each test. A test usually publishes a signed release, obtains a VerifiedUpdate through the
// check, then replaces a route to make the server misbehave and looks at the error text and at the
// job folders left behind.
class UpdateServerTest : public ::testing::Test {
protected:
    // The folder comes first because the server's own directory lies inside it.
    static void SetUpTestSuite() {
        folder_ = new fs::path(make_temp_folder());
        server_ = new UpdateServer(*folder_ / "server");
    }
    static void TearDownTestSuite() {
        // The server goes before the folder it works in. The error_code overload keeps a failed
        // clean-up from throwing out of the tear-down.
        delete server_;
        std::error_code ignored;
        fs::remove_all(*folder_, ignored);
        delete folder_;
    }

    void SetUp() override {
        // The server outlives each test, so it is reset here before anything new is published.
        server_->reset();
        // The running number gives every test its own folder, so job_folders() never counts jobs
        // of an earlier test.
        local_ = *folder_ / ("local-" + std::to_string(counter_++));
        fs::create_directories(local_);
        // An optional, because the value depends on local_, which is known only now. It is
        // destroyed with the fixture object, after the test body has ended.
        local_env_.emplace("LOCALAPPDATA", local_.string());
        config_.platform = kLinuxUpdatePlatform;
        config_.server_origin = server_->origin();
        // The version all offers are measured against: 0.3.0 is newer, 0.2.12 and below are not.
        config_.running_version = "0.2.12";
        // The public half of the pair that signs the envelopes in publish; with any other key each
        // description would fail its signature check.
        config_.verification_key_text = keys_.public_key_text();
        // The server's certificate does not chain to a public root, so its own CA has to be added.
        // CheckFailures clears this again to see the refusal.
        config_.client.extra_ca_file = server_->ca_file();
    }

    // Publishes `release` under /updates/linux/<name> with a signed description.
    json::Value publish(const std::string& version, const std::string& release, const std::string& name = "quillmoor-next",
                        std::optional<std::string> digest = std::nullopt) {
        // The steps are: write the release to disk, describe it, sign the description, then route
        // both. Calling it again with the same name replaces the earlier release and description.
        const std::string release_path = "/updates/linux/" + name;
        const fs::path file = local_ / ("served-" + name);
        std::ofstream(file, std::ios::binary) << release;
        Payload signed_payload;
        signed_payload.version = version;
        signed_payload.notes = "Исправления";
        signed_payload.published_at = "2025-03-01T10:00:00Z";
        signed_payload.url = server_->origin() + release_path;
        // A digest passed by the caller is signed as it is. That gives a description with a valid
        // signature that disagrees with the bytes served, which a test of the digest check needs.
        signed_payload.sha256 = digest.value_or(sha256_hex(release));
        signed_payload.size = release.size();
        signed_payload.platform = "linux-x86_64";
        // The signature is made over exactly this text. It is serialised once and the same string
        // is signed, since a second serialisation could differ in bytes.
        const std::string payload_text = write_payload(signed_payload);
        const json::Value payload = *json::parse_strict(payload_text);
        const Envelope envelope = keys_.envelope(payload_text);
        server_->route(std::string(kDescriptionPath), {{"body", write_envelope(envelope)}});
        // Served from disk by default; the download tests overwrite this route with their own
        // answer.
        server_->route(release_path, {{"file", file.string()}});
        // Kept so that a test can replace the release route without building the path again.
        release_path_ = release_path;
        // Parsed back from the signed text, so tests compare against what was really published.
        return payload;
    }

    // Runs the real check to get an update for the download tests. On failure it records the error
    // and returns an empty VerifiedUpdate, so the caller goes on without dereferencing nothing.
    // The streamed error() is evaluated only when the expectation fails.
    VerifiedUpdate checked_update() {
        auto checked = check_for_update(config_);
        EXPECT_TRUE(checked) << checked.error();
        EXPECT_TRUE(checked && checked->has_value());
        return checked && checked->has_value() ? **checked : VerifiedUpdate{};
    }

    // A missing updates folder counts as no jobs, which is the state before the first download.
    // Every entry is listed, whatever its kind, so stray files would show up too.
    std::vector<fs::path> job_folders() const {
        std::vector<fs::path> jobs;
        const fs::path updates = local_ / "Quillmoor" / "updates";
        if (fs::exists(updates)) {
            for (const auto& entry : fs::directory_iterator(updates)) jobs.push_back(entry.path());
        }
        return jobs;
    }

    // The size is the seed, so a given size yields the same bytes on every run and a failure can
    // be repeated. Each char keeps the low 8 bits of one 64-bit number.
    static std::string random_bytes(std::size_t size) {
        std::string data(size, '\0');
        std::mt19937_64 generator(size);
        for (auto& c : data) c = static_cast<char>(generator());
        return data;
    }

    // Suite-wide state is held by pointer, so that it is created in SetUpTestSuite and not during
    // static initialisation, and destroyed in a chosen order.
    static inline fs::path* folder_ = nullptr;
    static inline UpdateServer* server_ = nullptr;
    static inline int counter_ = 0;
    TestKeys keys_;
    UpdaterConfig config_;
    fs::path local_;
    std::optional<ScopedEnv> local_env_;  // LOCALAPPDATA for this test only
    // Path of the release published last; empty until publish has run.
    std::string release_path_;
};

TEST_F(UpdateServerTest, CheckOffersANewerSignedRelease) {
    const json::Value payload = publish("0.3.0", "new build");
    const auto checked = check_for_update(config_);
    ASSERT_TRUE(checked) << checked.error();
    ASSERT_TRUE(checked->has_value());
    EXPECT_EQ((*checked)->payload.version, "0.3.0");
    EXPECT_EQ((*checked)->payload.url, payload["url"].get<std::string>());

    // The query makes its own request and returns one line of compact JSON. Its members are in
    // alphabetical order and the signature is not part of it; the size 9 is the length of "new
    // build".
    const auto line = run_check_updates_query(config_);
    ASSERT_TRUE(line) << line.error();
    EXPECT_EQ(*line, "{\"available\":{\"notes\":\"Исправления\",\"platform\":\"linux-x86_64\",\"publishedAt\":"
                     "\"2025-03-01T10:00:00Z\",\"sha256\":\"" + payload["sha256"].get<std::string>() +
                         "\",\"size\":9,\"url\":\"" + payload["url"].get<std::string>() +
                         "\",\"version\":\"0.3.0\"},\"version\":\"0.2.12\"}");

    const auto requests = server_->command({{"cmd", "requests"}})["requests"];
    ASSERT_FALSE(requests.empty());
    // Both calls above fetched the description; the first request is enough to pin down path and
    // headers. The user agent carries the running version, not the offered one.
    EXPECT_EQ(requests[0]["path"], kDescriptionPath);
    EXPECT_EQ(requests[0]["userAgent"], "Quillmoor/0.2.12");
    EXPECT_EQ(requests[0]["accept"], "*/*");
}

TEST_F(UpdateServerTest, CheckWithoutNewerRelease) {
    // Equal and older versions both give null, not an error. 0.1.99 is older in spite of its large
    // patch number, because the minor number decides first.
    for (const char* version : {"0.2.12", "0.2.11", "0.1.99"}) {
        publish(version, "same build");
        const auto line = run_check_updates_query(config_);
        ASSERT_TRUE(line) << line.error();
        EXPECT_EQ(*line, R"({"available":null,"version":"0.2.12"})") << version;
    }
}

TEST_F(UpdateServerTest, DescriptionSizeLimits) {
    // A signed description padded description padded with trailing spaces to an exact length.
    const auto description = [&](std::size_t length) {
        json::Value payload = json::Value::object();
        payload["version"] = "0.3.0";
        payload["notes"] = "";
        payload["publishedAt"] = "";
        payload["url"] = server_->origin() + "/updates/linux/quillmoor-next";
        // Size and digest belong to the one-byte release "x". No such release is served, as the
        // check never downloads it.
        payload["sha256"] = sha256_hex("x");
        payload["size"] = 1;
        payload["platform"] = "linux-x86_64";
        std::string text = json::write_compact(envelope_to_json(keys_.envelope(json::write_compact(payload))));
        // JSON allows trailing white space, and the signature covers the payload inside the
        // envelope, so padding leaves the description valid. The length must not be below that of
        // the text, or this would cut it.
        text.resize(length, ' ');
        return text;
    };
    struct Case {
        std::size_t length;
        json::Value content_length;  // null: the real length
        std::string expected;        // empty: accepted
    };
    // 98304 bytes is the last accepted length. Without a declared length the excess is noticed
    // while reading, and 98305 and 200000 give the same text. A declared length over the limit is
    // refused with another text, even when only 1000 bytes follow, as in the last case.
    const std::vector<Case> cases = {
        {98304, nullptr, ""},
        {98304, "none", ""},
        {98305, "none", "Описание обновления слишком большое."},
        {200000, "none", "Описание обновления слишком большое."},
        {98305, nullptr, "Ответ сервера обновлений слишком большой."},
        {1000, 98305, "Ответ сервера обновлений слишком большой."},
    };
    for (const auto& c : cases) {
        json::Value answer = {{"body", description(c.length)}};
        // Left out for null, so that the server declares the real length itself.
        if (!c.content_length.is_null()) answer["contentLength"] = c.content_length;
        server_->route(std::string(kDescriptionPath), answer);
        const auto checked = check_for_update(config_);
        if (c.expected.empty()) {
            EXPECT_TRUE(checked && checked->has_value()) << c.length << ": " << (checked ? "" : checked.error());
        } else {
            // An unexpected success turns into the word "accepted" and shows as a plain text
            // mismatch, without asking a successful result for its error.
            EXPECT_EQ(checked ? "accepted" : checked.error(), c.expected) << c.length << " " << c.content_length;
        }
    }
}

TEST_F(UpdateServerTest, CheckFailures) {
    publish("0.3.0", "new build");
    const auto published = check_for_update(config_);
    ASSERT_TRUE(published && published->has_value());
    // Rebuilt from the envelope the check returned. The signed payload text inside it is
    // unchanged, so the signature still holds.
    const std::string good_body = json::write_compact(envelope_to_json((*published)->envelope));
    struct Case {
        std::string name;
        json::Value answer;    // what differs from serving the good description
        std::string prefix;  // empty: accepted
        bool stalls = false;  // runs with a short timeout
    };
    // Ten redirects are followed and the eleventh is an error. "Could not check" heads failures
    // before the description arrives, "could not get the description" a stall within its body, and
    // a description that arrives but cannot be parsed has a text of its own. The position or the
    // member at fault is part of the expected text.
    const std::vector<Case> cases = {
        {"404", {{"status", 404}}, "Не удалось проверить обновления: сервер ответил кодом HTTP 404"},
        {"503", {{"status", 503}}, "Не удалось проверить обновления: сервер ответил кодом HTTP 503"},
        {"10 redirects", {{"redirects", 10}}, ""},
        // Transport failures read in Russian, in words that say what happened.
        {"11 redirects", {{"redirects", 11}},
         "Не удалось проверить обновления: сервер обновлений перенаправил запрос слишком много раз"},
        {"no answer", {{"stallBeforeHeaders", true}}, "Не удалось проверить обновления: сервер обновлений не ответил вовремя",
         true},
        {"body stalls", {{"stallAfter", 10}},
         "Не удалось получить описание обновления: сервер обновлений не ответил вовремя", true},
        {"header line too long", {{"headers", {{"X-Filler", std::string(200000, 'a')}}}},
         "Не удалось проверить обновления: сервер обновлений прислал слишком длинный заголовок ответа"},
        {"not JSON", {{"body", "<html>"}},
         "Сервер вернул некорректное описание обновления: строка 1, столбец 1: неожиданный символ «<»"},
        {"unknown member", {{"body", R"({"payload":"","signature":"","extra":1})"}},
         "Сервер вернул некорректное описание обновления: неизвестное поле \"extra\""},
        {"bad signature", {{"body", R"({"payload":"e30=","signature":")" + std::string(86, 'A') + "==\"}"}},
         "Подпись обновления не прошла проверку. Файл не будет установлен."},
    };
    // The description's timeout is shortened for the stalling server only, so that it
    // fails quickly; everything else (ten redirects among them) keeps the real one.
    const auto normal_timeout = config_.client.description_timeout;
    for (const auto& c : cases) {
        // Set anew for every case, so a short timeout does not carry over to the next one.
        config_.client.description_timeout = c.stalls ? std::chrono::milliseconds(1500) : normal_timeout;
        json::Value answer = {{"body", good_body}};
        // The case's members override the good answer one by one. A case with only a status
        // therefore still serves the good body, and the status alone must cause the refusal.
        for (const auto& [key, value] : c.answer.items()) answer[key] = value;
        server_->route(std::string(kDescriptionPath), answer);
        const auto checked = check_for_update(config_);
        if (c.prefix.empty()) {
            EXPECT_TRUE(checked && checked->has_value()) << c.name << ": " << (checked ? "" : checked.error());
            // An accepted case has no error to compare.
            continue;
        }
        ASSERT_FALSE(checked) << c.name;
        if (c.prefix.ends_with(": ")) {
            EXPECT_TRUE(checked.error().starts_with(c.prefix)) << c.name << ": " << checked.error();
            EXPECT_GT(checked.error().size(), c.prefix.size()) << c.name;
        } else {
            EXPECT_EQ(checked.error(), c.prefix) << c.name;
        }
    }
    // A server whose certificate does not chain to a trusted root.
    publish("0.3.0", "new build");
    // The good release was published again because the last case left a bad body on the route.
    // With only the extra CA gone, the certificate is the sole reason to fail.
    config_.client.extra_ca_file.clear();
    const auto untrusted = check_for_update(config_);
    ASSERT_FALSE(untrusted);
    EXPECT_EQ(untrusted.error(), "Не удалось проверить обновления: сертификат сервера обновлений не прошёл проверку");
    // Nothing listens on port 1 of the loopback.
    config_.server_origin = "https://127.0.0.1:1";
    // The extra CA is still cleared here, but the connection is refused before any certificate is
    // seen, so the text differs.
    const auto refused = check_for_update(config_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Не удалось проверить обновления: не удалось подключиться к серверу обновлений");
    // A name that cannot be resolved. Its first label is one letter longer than DNS
    // allows, so the resolver fails it without asking any name server.
    config_.server_origin = "https://" + std::string(64, 'q') + ".invalid";
    const auto unresolved = check_for_update(config_);
    ASSERT_FALSE(unresolved);
    EXPECT_EQ(unresolved.error(),
              "Не удалось проверить обновления: не удалось найти сервер обновлений, проверь подключение к интернету");
}

TEST_F(UpdateServerTest, DownloadStreamsVerifiesAndRenames) {
    // 196731 bytes: several 64 KiB pieces and a remainder, so the data neither fits one piece nor
    // ends on a boundary.
    const std::string release = random_bytes(3 * 65536 + 123);
    publish("0.3.0", release);
    const VerifiedUpdate update = checked_update();
    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
    // Progress arrives through the callback while the call is running; the call itself returns
    // only once the file is in place.
    const auto prepared = download_update(update, [&](std::uint64_t done, std::uint64_t total) { progress.emplace_back(done, total); }, config_);
    ASSERT_TRUE(prepared) << prepared.error();

    EXPECT_EQ(prepared->release_file, prepared->job_folder / "release");
    // The expected parent is made canonical, because the job folder is reported under the resolved
    // updates path.
    EXPECT_EQ(prepared->job_folder.parent_path(), fs::canonical(local_ / "Quillmoor" / "updates"));
    const std::string name = prepared->job_folder.filename().string();
    // The name carries this process's number, then an instant, then a counter that starts at 0.
    EXPECT_TRUE(name.starts_with("job-" + std::to_string(::getpid()) + "-")) << name;
    EXPECT_TRUE(name.ends_with("-0")) << name;
    std::ifstream file(prepared->release_file, std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(written, release);
    // Data is first written under this name. Its absence shows that the file was renamed to
    // "release" and not copied.
    EXPECT_FALSE(fs::exists(prepared->job_folder / "download.part"));
    ASSERT_FALSE(progress.empty());
    // Only the ends are fixed: a first report of nothing done and a last one of everything. What
    // lies between depends on how the bytes arrive.
    EXPECT_EQ(progress.front(), std::make_pair(std::uint64_t{0}, std::uint64_t{release.size()}));
    EXPECT_EQ(progress.back(), std::make_pair(std::uint64_t{release.size()}, std::uint64_t{release.size()}));
    EXPECT_TRUE(verify_release_file(prepared->release_file, prepared->update.payload).ok());

    // A second install gets its own job folder; through 10 redirects as well.
    server_->route(release_path_, {{"file", (local_ / "served-quillmoor-next").string()}, {"redirects", 10}});
    // A null callback is accepted: progress reporting is optional.
    const auto again = download_update(update, nullptr, config_);
    ASSERT_TRUE(again) << again.error();
    // Again number 0, since the instant in the name has moved on; the counter rises only when two
    // jobs share process and instant.
    EXPECT_TRUE(again->job_folder.filename().string().ends_with("-0"));
    EXPECT_NE(again->job_folder, prepared->job_folder);
}

TEST_F(UpdateServerTest, DownloadFailuresLeaveNoPartFile) {
    const std::string release = random_bytes(200000);
    struct Case {
        std::string name;
        json::Value answer;          // merged into the release route
        std::string expected;      // exact, or a prefix when it ends with ": "
        bool wrong_digest = false;
        bool stalls = false;  // runs with a short timeout
    };
    // The signed size is 200000. A declared 200001 gives the wrong-size text, while one extra byte
    // without a declared length gives the exceeded-size text. A connection that closes after 1000
    // of 200000 declared bytes is a broken transfer, not a mismatch.
    const std::vector<Case> cases = {
        {"declared length differs", {{"contentLength", 200001}}, "Сервер вернул неверный размер обновления."},
        {"one byte too many", {{"contentLength", "none"}, {"extraBytes", 1}}, "Обновление превысило заявленный размер."},
        {"wrong digest", {}, std::string(kMismatch), true},
        {"404", {{"status", 404}}, "Не удалось скачать обновление: сервер ответил кодом HTTP 404"},
        {"503", {{"status", 503}}, "Не удалось скачать обновление: сервер ответил кодом HTTP 503"},
        {"11 redirects", {{"redirects", 11}}, "Не удалось скачать обновление: "},
        {"stalls in the body", {{"stallAfter", 70000}, {"bodyBase64", base64_of(release)}}, "Загрузка обновления прервалась: ",
         false, true},
        {"cut short", {{"contentLength", 200000}, {"bodyBase64", base64_of(release.substr(0, 1000))}},
         "Загрузка обновления прервалась: сервер обновлений оборвал передачу"},
        {"header line too long", {{"headers", {{"X-Filler", std::string(200000, 'a')}}}},
         "Не удалось скачать обновление: сервер обновлений прислал слишком длинный заголовок ответа"},
    };
    const auto normal_timeout = config_.client.request_timeout;
    for (const auto& c : cases) {
        // Only the stalling case waits out a timeout, so only that one gets the short limit.
        config_.client.request_timeout = c.stalls ? std::chrono::milliseconds(1000) : normal_timeout;
        server_->reset();
        // The digest of one byte more than is served, signed properly. Signature and size are both
        // right, so the refusal has to come from the digest after the full download.
        publish("0.3.0", release, "quillmoor-next",
                c.wrong_digest ? std::optional<std::string>(sha256_hex(release + "x")) : std::nullopt);
        const VerifiedUpdate update = checked_update();
        json::Value answer = {{"file", (local_ / "served-quillmoor-next").string()}};
        // A case that brings its own body must not also name the file, or the answer would have
        // two sources.
        if (c.answer.contains("bodyBase64")) answer.erase("file");
        for (const auto& [key, value] : c.answer.items()) answer[key] = value;
        server_->route(release_path_, answer);
        // Job folders of earlier cases are still there, since the local folder is per test and not
        // per case; hence the count relative to this point.
        const auto before = job_folders().size();
        const auto prepared = download_update(update, nullptr, config_);
        ASSERT_FALSE(prepared) << c.name;
        // A text ending in ": " fixes only the updater's own part and leaves the transport's
        // detail open.
        if (c.expected.ends_with(": ")) {
            EXPECT_TRUE(prepared.error().starts_with(c.expected)) << c.name << ": " << prepared.error();
        } else {
            EXPECT_EQ(prepared.error(), c.expected) << c.name;
        }
        // A new job folder stays behind, empty.
        const auto jobs = job_folders();
        // Exactly one folder per attempt, whatever went wrong. Looking into all of them also shows
        // that no earlier attempt left a part file.
        ASSERT_EQ(jobs.size(), before + 1) << c.name;
        for (const auto& job : jobs) EXPECT_TRUE(fs::is_empty(job)) << c.name << " " << job;
    }
}

// A server that sends a few bytes at a time is given up on with a text that says so,
// long before the transfer's own limits (the server cuts the connection after 10 s
// so that a download that does not give up ends anyway).
TEST_F(UpdateServerTest, ASlowServerIsGivenUp) {
    const std::string release = random_bytes(200000);
    struct Case {
        std::string name;
        PaceLimits limits;
        json::Value trickle;
        std::string expected;
    };
    // In the first case 2 bytes every 100 ms make 20 bytes a second, far below the floor of 1024
    // over the 2 s window. In the second, 4096 bytes every 100 ms stay well above that floor, but
    // 200000 bytes would need almost 5 s, so the limit on the whole transfer ends it. The message
    // gives that short limit as 1 minute.
    const std::vector<Case> cases = {
        {"under the floor", PaceLimits{1024, std::chrono::milliseconds(2000), std::chrono::milliseconds(60000), 8192},
         {{"bytes", 2}, {"everyMs", 100}, {"forMs", 10000}},
         "Загрузка обновления прервалась: сервер обновлений передаёт данные слишком медленно: меньше 1 КБ/с в среднем "
         "за 2 секунды."},
        {"over the whole limit", PaceLimits{1024, std::chrono::milliseconds(2000), std::chrono::milliseconds(1000), 1000000},
         {{"bytes", 4096}, {"everyMs", 100}, {"forMs", 10000}},
         "Загрузка обновления прервалась: сервер обновлений слишком медленный, обновление не скачалось за 1 мин."},
    };
    for (const auto& c : cases) {
        server_->reset();
        publish("0.3.0", release);
        const VerifiedUpdate update = checked_update();
        // Replaces the release route after the check has run, so the description arrives at full
        // speed and only the release is slow.
        server_->route(release_path_, {{"bodyBase64", base64_of(release)}, {"trickle", c.trickle}});
        // Assigned before each download, so neither case runs with the limits of the other.
        config_.download_pace = c.limits;
        const auto prepared = download_update(update, nullptr, config_);
        ASSERT_FALSE(prepared) << c.name;
        EXPECT_EQ(prepared.error(), c.expected) << c.name;
        // Giving up counts as a failure, not a cancel: the job folder may stay, but it has to be
        // empty.
        for (const auto& job : job_folders()) EXPECT_TRUE(fs::is_empty(job)) << c.name << " " << job;
    }
}

// «Отменить»: the download stops at once and leaves neither its partial file nor its
// job folder.
TEST_F(UpdateServerTest, ACancelledDownloadLeavesNothing) {
    const std::string release = random_bytes(200000);
    publish("0.3.0", release);
    const VerifiedUpdate update = checked_update();
    server_->route(release_path_,
                   {{"bodyBase64", base64_of(release)}, {"trickle", {{"bytes", 1024}, {"everyMs", 50}, {"forMs", 10000}}}});
    // Passed by address and set from inside the progress callback, so it has to outlive the
    // download call.
    CancelFlag cancel{false};
    std::uint64_t reported = 0;
    const auto prepared = download_update(
        update,
        [&](std::uint64_t done, std::uint64_t) {
            reported = done;
            // At 1024 bytes every 50 ms the whole release needs nearly 10 s, while 2048 bytes are
            // there after two pieces. The cancel thus falls early in the transfer, with most of
            // the data still to come.
            if (done >= 2048) cancel = true;  // the user presses «Отменить» once bytes arrived
        },
        config_, &cancel);
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error(), "Загрузка обновления отменена.");
    EXPECT_GE(reported, 2048u);
    // The last report stays short of the full size, so the transfer really stopped and did not run
    // to its end first.
    EXPECT_LT(reported, release.size());
    // Unlike a failed download, a cancelled one removes its job folder as well.
    EXPECT_TRUE(job_folders().empty());

    // Pressed while the server has not answered yet: the wait for the answer ends
    // then, not at the request's 180 s limit.
    server_->route(release_path_, {{"stallBeforeHeaders", true}});
    CancelFlag early{true};
    // Runs on another thread so that the test can bound the wait. The flag is set before the start
    // and declared before the future; the future's destructor waits for the download, so the
    // captured references stay valid even if the next line returns early.
    auto download = std::async(std::launch::async, [&] { return download_update(update, nullptr, config_, &early); });
    ASSERT_EQ(download.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the cancel did not end the wait";
    const auto waiting = download.get();
    ASSERT_FALSE(waiting);
    EXPECT_EQ(waiting.error(), "Загрузка обновления отменена.");
    EXPECT_TRUE(job_folders().empty());
}

TEST_F(UpdateServerTest, DownloadRefusals) {
    publish("0.2.12", "same");
    // The offered version must be newer: a description verified elsewhere is re-checked.
    const auto same = check_for_update(config_);
    ASSERT_TRUE(same);
    ASSERT_FALSE(same->has_value());
    // Built by hand because the check returns no update for a version that is not newer, so
    // checked_update() could not supply one.
    json::Value payload = json::Value::object();
    payload["version"] = "0.2.12";
    payload["notes"] = "";
    payload["publishedAt"] = "";
    payload["url"] = server_->origin() + "/updates/linux/quillmoor-next";
    payload["sha256"] = sha256_hex("same");
    payload["size"] = 4;
    payload["platform"] = "linux-x86_64";
    VerifiedUpdate old_update;
    // Only the envelope is filled in and the payload member stays empty. The refusal as outdated
    // therefore has to come from the signed text itself.
    old_update.envelope = keys_.envelope(json::write_compact(payload));
    EXPECT_EQ(download_update(old_update, nullptr, config_).error(), "Предложенная версия уже установлена или устарела.");
    // The version is judged before a job folder is allocated.
    EXPECT_TRUE(job_folders().empty());

    // A tampered envelope is refused before anything is created.
    VerifiedUpdate tampered = old_update;
    // Pairs the old signature with a payload that differs by one trailing space. It still parses
    // as the same JSON, so only the check over the exact bytes can reject it.
    tampered.envelope.payload = keys_.envelope(json::write_compact(payload) + " ").payload;
    EXPECT_EQ(download_update(tampered, nullptr, config_).error(),
              "Подпись обновления не прошла проверку. Файл не будет установлен.");

    // Without a local application-data folder the check works, the download does not.
    publish("0.3.0", "new build");
    // Obtained while the folder variables are still set, so that the later refusal concerns the
    // download alone.
    const VerifiedUpdate update = checked_update();
    // Shadows the fixture's own LOCALAPPDATA. These locals are destroyed before the fixture's
    // member, so the overrides are undone in reverse order.
    const ScopedEnv local("LOCALAPPDATA", nullptr), xdg("XDG_DATA_HOME", nullptr), home("HOME", nullptr);
    // The check writes nothing to the updates folder and works without one.
    EXPECT_TRUE(check_for_update(config_).ok());
    EXPECT_EQ(download_update(update, nullptr, config_).error(), "Windows не сообщил путь к LocalAppData.");
}

TEST_F(UpdateServerTest, CheckUpdatesQueryWithTheBuildSettings) {
    // The build's own settings: the test-only key (the fixture signs with its private
    // half), and the origin and roots from the test-build variables.
    const fs::path built = local_ / "built";
    std::ofstream(built, std::ios::binary) << "release";
    // Here the server process writes and signs the description itself, not publish(). That is why
    // the notes and the date expected below differ from those in the other tests.
    server_->command({{"cmd", "publish"}, {"version", "0.3.0"}, {"file", built.string()}, {"name", "quillmoor-0.3.0"}});
    const ScopedEnv origin("QUILLMOOR_TEST_UPDATE_ORIGIN", server_->origin());
    // An optional, so that the override can be ended in the middle of the test.
    std::optional<ScopedEnv> ca;
    ca.emplace("QUILLMOOR_TEST_UPDATE_CA", server_->ca_file());
    // Called without a configuration, so it takes the settings compiled into the build. The
    // running version is then QM_VERSION, which has to be older than 0.3.0 for an offer to appear.
    const auto line = run_check_updates_query();
    ASSERT_TRUE(line) << line.error();
    // The size 7 is the length of "release", the content written to the file above.
    EXPECT_EQ(*line, "{\"available\":{\"notes\":\"Исправления ошибок\",\"platform\":\"linux-x86_64\",\"publishedAt\":"
                     "\"2025-01-01T00:00:00Z\",\"sha256\":\"" + sha256_hex("release") + "\",\"size\":7,\"url\":\"" +
                         server_->origin() + "/updates/linux/quillmoor-0.3.0\",\"version\":\"0.3.0\"},\"version\":\"" +
                         QM_VERSION + "\"}");
    // Publishing the build's own version replaces the offer: the same version is not newer, so the
    // answer becomes null.
    server_->command({{"cmd", "publish"}, {"version", QM_VERSION}, {"file", built.string()}});
    const auto none = run_check_updates_query();
    ASSERT_TRUE(none) << none.error();
    EXPECT_EQ(*none, std::string("{\"available\":null,\"version\":\"") + QM_VERSION + "\"}");
    // Without the test roots the fixture's certificate is not trusted.
    ca.reset();
    // The reset above only brings back whatever value the environment had before, which could be a
    // set one; this override removes it for the last query.
    const ScopedEnv no_ca("QUILLMOOR_TEST_UPDATE_CA", nullptr);
    const auto untrusted = run_check_updates_query();
    ASSERT_FALSE(untrusted);
    EXPECT_TRUE(untrusted.error().starts_with("Не удалось проверить обновления: ")) << untrusted.error();
}

}  // namespace
}  // namespace quillmoor::updater
