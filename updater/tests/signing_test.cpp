// The publisher's side: what is signed here is what the program's verifier reads.
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/temp_env.hpp"
#include "updater/package_managed.hpp"
#include "updater/signing.hpp"

namespace quillmoor::updater {
namespace {

namespace fs = std::filesystem;

Payload release_payload(const UpdatePlatform& platform) {
    Payload p;
    p.version = "0.3.0";
    p.notes = "- Быстрее\n- \"Тише\"";
    p.published_at = "2026-12-01T10:00:00Z";
    p.url = "https://quillmoor.lan" + std::string(platform.release_prefix) + "quillmoor-0.3.0" +
            std::string(platform.release_suffix);
    p.sha256 = std::string(64, 'a');
    p.size = 42;
    p.platform = platform.platform_tag;
    return p;
}

class Signing : public ::testing::TestWithParam<UpdatePlatform> {};

TEST_P(Signing, ASignedPayloadPassesTheProgramsVerificationUnchanged) {
    const auto key = generate_signing_key();
    ASSERT_TRUE(key) << key.error();
    const Payload p = release_payload(GetParam());
    const Envelope envelope = sign_payload(*key, p);
    // The envelope's text read back as the update check reads it.
    const auto read = read_envelope(write_envelope(envelope));
    ASSERT_TRUE(read) << read.error();
    const auto loaded = load_verification_key(public_key_text(*key) + "\n");
    ASSERT_TRUE(loaded) << loaded.error();
    const auto verified = verify_update_description(*read, *loaded, GetParam(), "https://quillmoor.lan");
    ASSERT_TRUE(verified) << verified.error();
    EXPECT_EQ(write_payload(*verified), write_payload(p));
    EXPECT_EQ(verified->notes, p.notes);
    // Members in the document's order.
    EXPECT_TRUE(write_payload(p).starts_with("{\"version\":\"0.3.0\",\"notes\":"));
    EXPECT_TRUE(write_payload(p).ends_with(",\"size\":42,\"platform\":\"" + std::string(GetParam().platform_tag) + "\"}"));
    // Another key's signature is refused.
    const auto other = generate_signing_key();
    ASSERT_TRUE(other);
    EXPECT_FALSE(verify_update_description(sign_payload(*other, p), *loaded, GetParam(), "https://quillmoor.lan"));
}

INSTANTIATE_TEST_SUITE_P(BothPlatforms, Signing, ::testing::Values(kLinuxUpdatePlatform, kWindowsUpdatePlatform),
                         [](const auto& info) { return std::string(info.param.platform_tag == "linux-x86_64" ? "Linux" : "Windows"); });

TEST(SigningKeyFile, RoundTripsAndMatchesTheTestOnlyKeyOfTheFixture) {
    const auto key = generate_signing_key();
    ASSERT_TRUE(key);
    const std::string file = write_signing_key_file(*key);
    EXPECT_TRUE(file.starts_with("-----BEGIN PRIVATE KEY-----\n"));
    const auto back = read_signing_key_file(file);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->public_key, key->public_key);
    // CRLF line ends and a blank line after the block are read too.
    std::string crlf;
    for (char c : file) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    ASSERT_TRUE(read_signing_key_file(crlf + "\r\n"));

    // The fixture's seed, as OpenSSL writes it (PKCS #8 PEM), gives the fixture's public key.
    const auto fixture = read_signing_key_file(
        "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIA/Xchc/UDh2eYbo5oxEPF2ostUxnDuE3z0XbcVcWyrs\n"
        "-----END PRIVATE KEY-----\n");
    ASSERT_TRUE(fixture) << fixture.error();
    EXPECT_EQ(public_key_text(*fixture), "w4lAjqBO7Dqzs0lYk/al5iOBJlhSUcnKEwCD52eVgj4=");
}

TEST(SigningKeyFile, RefusesWhatIsNotAnEd25519PrivateKey) {
    const std::string good = write_signing_key_file(*generate_signing_key());
    const std::string body = good.substr(28, 64);
    for (const std::string& text : {
             std::string(),
             good.substr(0, good.size() - 27),                                          // no end line
             "x\n" + good,                                                             // text before
             good + "more\n",                                                          // text after
             "-----BEGIN PRIVATE KEY-----\n" + body.substr(0, 60) + "\n-----END PRIVATE KEY-----\n",  // short
             "-----BEGIN PUBLIC KEY-----\n" + body + "\n-----END PUBLIC KEY-----\n",  // another kind
             // An X25519 key (OID 1.3.101.110) of the same length.
             std::string("-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VuBCIEIA/Xchc/UDh2eYbo5oxEPF2ostUxnDuE3z0XbcVcWyrs\n"
                         "-----END PRIVATE KEY-----\n"),
         }) {
        EXPECT_EQ(read_signing_key_file(text).error(), "Файл ключа не является закрытым ключом Ed25519 в формате PEM.")
            << text;
    }
}

TEST(PackageManaged, OnlyTheMarkerBesideTheBinFolderCounts) {
    testing_support::TempFolder root;
    const fs::path usr = root.path() / "usr";
    fs::create_directories(usr / "bin");
    const fs::path executable = usr / "bin" / "quillmoor";
    std::ofstream(executable) << "x";
    EXPECT_EQ(package_marker_path(executable), usr / "share" / "quillmoor" / "package-managed");
    EXPECT_FALSE(is_package_managed(executable));
    // A folder of that name is no marker.
    fs::create_directories(package_marker_path(executable));
    EXPECT_FALSE(is_package_managed(executable));
    fs::remove(package_marker_path(executable));
    std::ofstream(package_marker_path(executable)) << "dpkg\n";
    EXPECT_TRUE(is_package_managed(executable));
    // A per-user install lies elsewhere: ~/.local/lib/quillmoor/quillmoor.
    EXPECT_FALSE(is_package_managed(root.path() / ".local" / "lib" / "quillmoor" / "quillmoor"));
    EXPECT_FALSE(is_package_managed("quillmoor"));
    // The test program itself runs from the build folder.
    EXPECT_FALSE(running_copy_is_package_managed());
}

}  // namespace
}  // namespace quillmoor::updater
