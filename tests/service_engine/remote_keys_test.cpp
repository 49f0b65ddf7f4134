// The remote API keys of several data folders beside one keyring: each folder reaches its own key
// only, keeps it when it moves, and a keyring that refuses leaves both copies as they were. The
// keyring is a fake behind the keyring interface (no secret service runs on the test machines);
// the data folders, their databases and the fallback files are real.

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "repository/settings_repository.h"
#include "service/remote_settings.h"
#include "service/secret_service.h"
#include "support/migrated_db.h"
#include "support/testing.h"

namespace orvane::testing {
namespace {

class FakeKeyring : public service::Keyring {
public:
    // Set: every store and clear is refused with this reason, as a locked collection is.
    std::optional<std::string> refusal;
    std::map<std::pair<std::string, std::string>, std::string> secrets;  // (folder, service) -> secret
    std::map<std::pair<std::string, std::string>, std::string> labels;

    Status store(const std::string& folder, const std::string& service, const std::string& label,
                 const std::string& secret) override {
        if (refusal) return fail(*refusal);
        secrets[{folder, service}] = secret;
        labels[{folder, service}] = label;
        return {};
    }
    Result<std::optional<std::string>> lookup(const std::string& folder, const std::string& service) override {
        auto it = secrets.find({folder, service});
        if (it == secrets.end()) return std::optional<std::string>{};
        return std::optional<std::string>{it->second};
    }
    Status clear(const std::string& folder, const std::string& service) override {
        if (refusal) return fail(*refusal);
        secrets.erase({folder, service});
        return {};
    }
};

// A data folder: its database and the key store over it.
struct Folder {
    std::string root;
    std::unique_ptr<db::Database> db;
    std::unique_ptr<repository::Settings> settings;
    std::unique_ptr<service::RemoteKeyStore> keys;

    Folder(std::string path, service::Keyring* keyring) : root(std::move(path)) {
        std::filesystem::create_directories(root);
        db = openMigratedDatabase(root + "/voice_cloner.db");
        settings = std::make_unique<repository::Settings>(*db);
        keys = std::make_unique<service::RemoteKeyStore>(root, *settings, keyring);
    }
    std::string keyFile() const { return root + "/remote_keys.json"; }
};

TEST(RemoteKeys, EachDataFolderHasItsOwnKeyInTheSharedKeyring) {
    TempDir dir;
    FakeKeyring keyring;
    auto main = std::make_unique<Folder>(dir.file("main"), &keyring);
    Folder trial(dir.file("try"), &keyring);

    ASSERT_OK(main->keys->Set(service::ServiceKind::tts, "sk-main"));
    // The second folder neither reads the first one's key nor overwrites it.
    EXPECT_EQ(trial.keys->Get(service::ServiceKind::tts), "");
    EXPECT_FALSE(trial.keys->Has(service::ServiceKind::tts));
    ASSERT_OK(trial.keys->Set(service::ServiceKind::tts, "sk-try"));
    EXPECT_EQ(main->keys->Get(service::ServiceKind::tts), "sk-main");
    EXPECT_EQ(trial.keys->Get(service::ServiceKind::tts), "sk-try");
    ASSERT_EQ(keyring.secrets.size(), 2u);
    // The keyring holds them; no copy is left in the folders.
    EXPECT_FALSE(std::filesystem::exists(main->keyFile()));
    EXPECT_FALSE(std::filesystem::exists(trial.keyFile()));

    // Each folder's id is made once and kept in its database; the label names the folder for the
    // user looking at the keyring.
    auto mainID = service::dataFolderID(*main->settings);
    ASSERT_OK(mainID);
    EXPECT_EQ(service::dataFolderID(*main->settings).value_or(""), *mainID);
    EXPECT_NE(service::dataFolderID(*trial.settings).value_or(*mainID), *mainID);
    EXPECT_EQ(keyring.secrets.at({*mainID, "tts"}), "sk-main");
    EXPECT_NE(keyring.labels.at({*mainID, "tts"}).find(main->root), std::string::npos);

    // Removing one folder's key leaves the other's.
    ASSERT_OK(trial.keys->Set(service::ServiceKind::tts, ""));
    EXPECT_EQ(trial.keys->Get(service::ServiceKind::tts), "");
    EXPECT_EQ(main->keys->Get(service::ServiceKind::tts), "sk-main");

    // A folder that moves (and a later start over it) keeps its key.
    main.reset();
    std::filesystem::rename(dir.file("main"), dir.file("moved"));
    Folder moved(dir.file("moved"), &keyring);
    EXPECT_EQ(moved.keys->Get(service::ServiceKind::tts), "sk-main");
    EXPECT_EQ(moved.keys->Get(service::ServiceKind::stt), "");
}

// A keyring that refuses a store or a removal fails the call with its reason, and neither the
// keyring's copy nor the file's changes: the key in use stays the one the user sees.
TEST(RemoteKeys, AKeyringThatRefusesChangesNeitherCopy) {
    const std::string reason = "Cannot create an item in a locked collection";
    struct Case {
        std::string name;
        std::string key;  // what the user asks for
        std::string error;
    };
    std::vector<Case> cases = {
        {"store", "sk-new", "the keyring did not store the API key: " + reason},
        {"remove", "", "the keyring did not remove the API key: " + reason},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        FakeKeyring keyring;
        Folder folder(dir.file("data"), &keyring);
        ASSERT_OK(folder.keys->Set(service::ServiceKind::tts, "sk-old"));
        // A copy of the other key from a session without a keyring.
        writeFile(folder.keyFile(), R"({"stt":"sk-file"})");

        keyring.refusal = reason;
        auto keyringBefore = keyring.secrets;
        auto s = folder.keys->Set(service::ServiceKind::tts, c.key);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().message(), c.error);
        EXPECT_EQ(keyring.secrets, keyringBefore);
        EXPECT_EQ(readFile(folder.keyFile()), R"({"stt":"sk-file"})");
        EXPECT_EQ(folder.keys->Get(service::ServiceKind::tts), "sk-old");

        // Once the keyring answers again, the call does what it was asked.
        keyring.refusal.reset();
        ASSERT_OK(folder.keys->Set(service::ServiceKind::tts, c.key));
        EXPECT_EQ(folder.keys->Get(service::ServiceKind::tts), c.key);
        EXPECT_EQ(folder.keys->Get(service::ServiceKind::stt), "sk-file");
    }
}

// Without a keyring each folder's file holds its keys, readable by the user alone.
TEST(RemoteKeys, WithoutAKeyringEachFolderKeepsItsOwnFile) {
    TempDir dir;
    Folder a(dir.file("a"), nullptr);
    Folder b(dir.file("b"), nullptr);
    ASSERT_OK(a.keys->Set(service::ServiceKind::tts, "sk-a"));
    ASSERT_OK(a.keys->Set(service::ServiceKind::stt, "sk-a-stt"));
    EXPECT_EQ(b.keys->Get(service::ServiceKind::tts), "");
    ASSERT_OK(b.keys->Set(service::ServiceKind::tts, "sk-b"));
    EXPECT_EQ(a.keys->Get(service::ServiceKind::tts), "sk-a");
    EXPECT_EQ(b.keys->Get(service::ServiceKind::tts), "sk-b");
    struct stat st {};
    ASSERT_EQ(::stat(a.keyFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ASSERT_OK(a.keys->Set(service::ServiceKind::tts, ""));
    EXPECT_EQ(a.keys->Get(service::ServiceKind::tts), "");
    EXPECT_EQ(a.keys->Get(service::ServiceKind::stt), "sk-a-stt");
    ASSERT_OK(a.keys->Set(service::ServiceKind::stt, ""));
    EXPECT_FALSE(std::filesystem::exists(a.keyFile()));
    EXPECT_EQ(b.keys->Get(service::ServiceKind::tts), "sk-b");
}

}  // namespace
}  // namespace orvane::testing
