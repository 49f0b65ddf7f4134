// Voice archives: a voice exported from one data folder and imported into another arrives whole
// and under a free name; archives made by anyone else are refused, whole, with nothing left.

#include <archive.h>
#include <archive_entry.h>

#include "service_voices/voice_rig.h"

namespace orvane::service::test {
namespace {

// One member of a hand-made archive.
struct Member {
    // Name stored in the zip exactly as given, so a case can hold "../" or a leading slash.
    std::string name;
    std::string data;
    // A regular file by default, so most cases give just a name and data. The data is written for
    // this type alone.
    unsigned type = AE_IFREG;
    // Read only when type is AE_IFLNK.
    std::string linkTarget{};
};

// A zip written member by member with libarchive, whatever the members are.
void writeZip(const std::string& path, const std::vector<Member>& members) {
    archive* a = archive_write_new();
    // The ASSERT macros leave the function with a plain return, which is why this helper returns
    // void.
    ASSERT_EQ(archive_write_set_format_zip(a), ARCHIVE_OK);
    ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
    for (const auto& m : members) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, m.name.c_str());
        archive_entry_set_filetype(e, m.type);
        archive_entry_set_perm(e, m.type == AE_IFDIR ? 0755 : 0644);
        if (m.type == AE_IFLNK) archive_entry_set_symlink(e, m.linkTarget.c_str());
        // The size goes into the entry before its header is written. Links and folders declare 0
        // because no data follows them.
        archive_entry_set_size(e, m.type == AE_IFREG ? static_cast<la_int64_t>(m.data.size()) : 0);
        ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK) << archive_error_string(a);
        if (m.type == AE_IFREG && !m.data.empty()) {
            // archive_write_data returns the number of bytes it took, so a short write fails here
            // and not later as a puzzling import error.
            ASSERT_EQ(archive_write_data(a, m.data.data(), m.data.size()), static_cast<la_ssize_t>(m.data.size()));
        }
        archive_entry_free(e);
    }
    // Closing writes the zip's central directory, without which the file is incomplete. It is
    // called apart from the free so that its result can be checked.
    ASSERT_EQ(archive_write_close(a), ARCHIVE_OK);
    archive_write_free(a);
}

// A manifest for a clone voice with a single reference. The extra braces around that reference
// make "references" an array holding one object; the caller picks the file name so that it can
// match, or miss, a member of the archive.
json cloneManifest(const std::string& reference) {
    return {{"format", "orvane-voice"},
            {"version", 1},
            {"name", "Stranger"},
            {"mode", "clone"},
            {"language", "en"},
            {"ref_text", "hello"},
            {"references", {{{"file", reference}, {"duration", 1}}}},
            {"sample", nullptr}};
}

TEST_F(VoiceTest, AnExportedVoiceArrivesWholeInAnotherDataFolder) {
    world.addRecording("p1", "r1", "first reference");
    world.addRecording("p1", "r2", "second reference");
    auto voice = voices.CreateVoice({{"name", "Anna"},
                                     {"mode", "clone"},
                                     {"language", "it"},
                                     {"reference_audio_ids", {"r1", "r2"}},
                                     {"ref_text", "Buongiorno."},
                                     {"tags", {"warm"}},
                                     {"note", "from the interview"}});
    ASSERT_OK(voice);
    const std::string archive = dir.file("anna.zip");
    ASSERT_OK(voices.ExportVoice(voice->ID, archive));

    VoiceWorld other(dir.file("other"), tts.url());
    auto imported = other.voices->ImportVoice(archive);
    ASSERT_OK(imported);
    EXPECT_NE(imported->ID, voice->ID);
    // Only what describes the voice is compared. The id differs by design, and the timestamps are
    // left out because each library keeps its own record.
    for (const char* key : {"name", "mode", "language", "ref_text", "references", "tags", "note", "description"})
        EXPECT_EQ(json(*imported)[key], json(*voice)[key]) << key;
    auto mine = voices.ReferencePaths(*voice), theirs = other.voices->ReferencePaths(*imported);
    ASSERT_EQ(theirs.size(), 2u);
    // Compared index by index, so the order of the references must survive as well as their bytes.
    for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(testing::readFile(theirs[i]), testing::readFile(mine[i])) << i;
    // voiceFiles lists folders too, hence the bare id. An exact set also proves that no working
    // folder stayed behind and that no sample appeared for a voice that had none.
    EXPECT_EQ(other.voiceFiles(), (std::set<std::string>{imported->ID, imported->ID + "/reference-1.wav",
                                                         imported->ID + "/reference-2.wav"}));

    // Imported again, it takes the next free name.
    for (const char* name : {"Anna (2)", "Anna (3)"}) {
        // The first import above took "Anna", so this one becomes "Anna (2)" and the next "Anna
        // (3)". The same zip serves each time, so importing must leave it in place.
        auto again = other.voices->ImportVoice(archive);
        ASSERT_OK(again);
        EXPECT_EQ(again->Name, name);
    }
}

TEST_F(VoiceTest, HostileArchivesAreRefusedWithNothingLeftBehind) {
    const std::string wav = testing::textWav("a real reference");
    // Shared by most cases and valid in itself, so the fault lies in the members around it.
    const std::string manifest = cloneManifest("reference-1.wav").dump();
    // Larger than any member may be; zeros pack small.
    const std::string huge((64u << 20) + 1, '\0');
    struct Case {
        std::string what;
        std::vector<Member> members;
        std::string error;
    };
    // Several cases also fix which fault is reported. The "../" manifest names the very path its
    // member has, so the refusal can't come from an unlisted member. The absolute and nested paths
    // are not in the manifest, yet the path is what gets blamed. The folder case also lacks its
    // reference, but the path error wins; libarchive adds the slash that turns "extra" into
    // "extra/". The text and playlist members are called .wav, so content must decide, not the
    // name.
    const std::vector<Case> cases = {
        {"a path out of the folder",
         {{"voice.json", cloneManifest("../reference-1.wav").dump()}, {"../reference-1.wav", wav}},
         "illegal file path: ../reference-1.wav"},
        {"an absolute path", {{"voice.json", manifest}, {"/tmp/reference-1.wav", wav}}, "illegal file path"},
        {"a folder of members", {{"voice.json", manifest}, {"voice/reference-1.wav", wav}}, "illegal file path"},
        {"a symbolic link as reference",
         {{"voice.json", manifest}, {"reference-1.wav", "", AE_IFLNK, "/etc/passwd"}},
         "reference-1.wav is not a regular file"},
        {"a folder entry", {{"voice.json", manifest}, {"extra", "", AE_IFDIR}}, "illegal file path: extra/"},
        {"a huge member", {{"voice.json", manifest}, {"reference-1.wav", huge}}, "reference-1.wav is larger than"},
        {"a text file as reference",
         {{"voice.json", manifest}, {"reference-1.wav", "just some words, no audio at all"}},
         "not an audio file: reference-1.wav"},
        {"a playlist as reference",
         {{"voice.json", manifest}, {"reference-1.wav", "#EXTM3U\n#EXTINF:1,\nfile:///etc/passwd\n"}},
         "not an audio file: reference-1.wav"},
        {"a member the manifest does not name",
         {{"voice.json", manifest}, {"reference-1.wav", wav}, {"notes.wav", wav}},
         "unexpected member notes.wav"},
        {"a reference that is missing",
         {{"voice.json", manifest}},
         "voice.json names reference-1.wav, which is missing"},
        {"no manifest", {{"reference-1.wav", wav}}, "the archive holds no voice.json"},
        {"a manifest of something else", {{"voice.json", "[1, 2, 3]"}}, "voice.json does not describe a voice"},
        {"a clone without references",
         {{"voice.json", json{{"format", "orvane-voice"}, {"name", "X"}, {"mode", "clone"}}.dump()}},
         "a clone voice needs at least one recording"},
        {"a name twice",
         {{"voice.json", manifest}, {"reference-1.wav", wav}, {"reference-1.wav", wav}},
         "the archive holds reference-1.wav twice"},
    };
    for (const auto& c : cases) {
        // Names the case in failures reported below, including those raised inside writeZip.
        SCOPED_TRACE(c.what);
        const std::string path = dir.file("hostile.zip");
        writeZip(path, c.members);
        EXPECT_ERROR(voices.ImportVoice(path), c.error);
        // Checked after each case, because all of them share one world: a leftover is pinned to
        // the archive that caused it.
        EXPECT_EQ(world.voiceRows(), 0u);
        EXPECT_EQ(world.voiceFiles(), std::set<std::string>{});
        EXPECT_FALSE(fs::exists("/tmp/reference-1.wav"));
        // Resolves to the data folder, where "../reference-1.wav" would land if it were unpacked
        // straight into the voices root.
        EXPECT_FALSE(fs::exists(world.voicesRoot() + "/../reference-1.wav"));
    }
    // The same archive without its fault is taken.
    writeZip(dir.file("fine.zip"), {{"voice.json", manifest}, {"reference-1.wav", wav}});
    // The control: it proves that the refusals above come from the faults, not from the way
    // writeZip or cloneManifest build things.
    ASSERT_OK(voices.ImportVoice(dir.file("fine.zip")));
    EXPECT_EQ(world.voiceRows(), 1u);
}

}  // namespace
}  // namespace orvane::service::test
