/*
 * Keeps storylines, their tracks and the clips on them, and looks up the titles and paths of the
 * audio that clips refer to. Each record type has one scan function, shared by its list, its
 * single read where there is one, and the check in ReadBackProject. Lists pass through scanAll,
 * and writes go through exec except for SetTrackMuted, which needs the affected row count.
 * MoveClips shifts clip starts by a relative amount, while UpdateClipPosition and
 * UpdateClipTrackAndPosition set them outright.
 */
#include "repository/storyline_repository.h"

#include <nlohmann/json.hpp>

#include "repository/read_back.h"

namespace orvane::repository {

namespace {

// Expects id, project_id and name in that order. The values are read into locals first, so the
// record is built only when all of them could be read.
Result<Storyline> scanStoryline(const db::Row& r) {
    auto id = TRY(r.text(0));
    auto project = TRY(r.text(1));
    auto name = TRY(r.text(2));
    return Storyline{std::move(id), std::move(project), std::move(name)};
}

Result<StorylineTrack> scanTrack(const db::Row& r) {
    auto id = TRY(r.text(0));
    auto storyline = TRY(r.text(1));
    auto position = TRY(r.int64(2));
    auto muted = TRY(r.boolean(3));
    return StorylineTrack{std::move(id), std::move(storyline), position, muted};
}

// Expects id, track_id, audio_id, generated_id, start and duration in that order. A NULL in either
// audio column becomes an empty optional; an empty string counts as a value and is kept.
Result<StorylineClip> scanClip(const db::Row& r) {
    auto id = TRY(r.text(0));
    auto track = TRY(r.text(1));
    auto audio = TRY(r.nullText(2));
    auto generated = TRY(r.nullText(3));
    auto start = TRY(r.real(4));
    auto duration = TRY(r.real(5));
    StorylineClip c{std::move(id), std::move(track), std::nullopt, std::nullopt, start, duration};
    if (audio.Valid) c.AudioID = std::move(audio.String);
    if (generated.Valid) c.GeneratedID = std::move(generated.String);
    return c;
}

// Every row must scan, or the whole list fails; no rows gives an absent list.
template <class T>
Result<std::optional<std::vector<T>>> scanAll(Result<std::vector<db::Row>> rows, Result<T> (*scan)(const db::Row&)) {
    if (!rows) return fail(rows.error());
    if (rows->empty()) return std::optional<std::vector<T>>{};
    std::vector<T> out;
    out.reserve(rows->size());
    for (const auto& r : *rows) {
        auto v = TRY(scan(r));
        out.push_back(std::move(v));
    }
    return std::optional<std::vector<T>>(std::move(out));
}

}  // namespace

// Tracks reach their project through the storyline, and clips through track and storyline, hence
// the joins. All three scans must pass before the type check runs.
Status StorylineRepository::ReadBackProject(db::Conn& c, const std::string& projectID) {
    TRY(scanEach<Storyline>(c, "SELECT id, project_id, name FROM storylines WHERE project_id = ?", projectID,
                            scanStoryline));
    TRY(scanEach<StorylineTrack>(c,
                                 "SELECT t.id, t.storyline_id, t.position, t.muted FROM storyline_tracks t "
                                 "JOIN storylines s ON s.id = t.storyline_id WHERE s.project_id = ?",
                                 projectID, scanTrack));
    TRY(scanEach<StorylineClip>(c,
                                "SELECT c.id, c.track_id, c.audio_id, c.generated_id, c.start, c.duration "
                                "FROM storyline_clips c JOIN storyline_tracks t ON t.id = c.track_id "
                                "JOIN storylines s ON s.id = t.storyline_id WHERE s.project_id = ?",
                                projectID, scanClip));
    // The scans above accept more than the application ever stores (a position of 2.0, a muted
    // of 7, an infinite start); such a row would sort, mix or mute in surprising ways.
    auto odd = c.queryRow(
        "SELECT 'storyline_tracks', t.id FROM storyline_tracks t JOIN storylines s ON s.id = t.storyline_id "
        "WHERE s.project_id = ?1 AND (typeof(t.position) <> 'integer' OR typeof(t.muted) <> 'integer' "
        "OR t.muted NOT IN (0, 1)) "
        "UNION ALL SELECT 'storyline_clips', c.id FROM storyline_clips c "
        "JOIN storyline_tracks t ON t.id = c.track_id JOIN storylines s ON s.id = t.storyline_id "
        "WHERE s.project_id = ?1 AND (typeof(c.start) NOT IN ('integer', 'real') "
        "OR typeof(c.duration) NOT IN ('integer', 'real') OR abs(c.start) > 1e15 OR abs(c.duration) > 1e15) "
        "LIMIT 1",
        {projectID});
    // A row found is the failure. A muted of 7 passes scanTrack but not the test for 0 or 1, so
    // the message names storyline_tracks and the track id. An infinite start has the type 'real'
    // and is caught by the 1e15 limit instead.
    if (odd) return failf("{} row {} holds a value of the wrong type", TRY(odd->text(0)), TRY(odd->text(1)));
    // not_found is the passing case; another error means the query could not give an answer.
    if (!odd.error().is(Errc::not_found)) return fail(odd.error());
    return {};
}

// Discards the affected row count, so an update or delete of an unknown id succeeds without a
// sign.
Status StorylineRepository::exec(std::string_view sql, const db::Args& args) {
    TRY(db_.exec(sql, args));
    return {};
}

// Serves the title and path getters at the end. The query must take one parameter and select one
// text column; no matching row comes back as an error and not as an empty string.
Result<std::string> StorylineRepository::lookupText(std::string_view sql, const std::string& key) {
    auto row = TRY(db_.queryRow(sql, {key}));
    return row.text(0);
}

Status StorylineRepository::CreateStoryline(const std::string& id, const std::string& projectID,
                                            const std::string& name) {
    return exec("INSERT INTO storylines (id, project_id, name) VALUES (?, ?, ?)", {id, projectID, name});
}

Result<std::optional<std::vector<Storyline>>> StorylineRepository::ListByProject(const std::string& projectID) {
    return scanAll<Storyline>(
        db_.query(
            "SELECT id, project_id, name FROM storylines WHERE project_id = ? ORDER BY created_at DESC, rowid DESC",
            {projectID}),
        scanStoryline);
}

Result<Storyline> StorylineRepository::GetStoryline(const std::string& id) {
    auto row = TRY(db_.queryRow("SELECT id, project_id, name FROM storylines WHERE id = ?", {id}));
    return scanStoryline(row);
}

// Only the storylines row is named; what becomes of its tracks is up to the schema.
Status StorylineRepository::DeleteStoryline(const std::string& id) {
    return exec("DELETE FROM storylines WHERE id = ?", {id});
}

// EXISTS returns a row in either case, so an unknown id gives false here, where GetStoryline gives
// an error.
Result<bool> StorylineRepository::StorylineExists(const std::string& id) {
    auto row = TRY(db_.queryRow("SELECT EXISTS (SELECT 1 FROM storylines WHERE id = ?)", {id}));
    return TRY(row.int64(0)) != 0;
}

// muted is left to the column's default. Two tracks given the same position are listed by rowid,
// which keeps their order fixed.
Status StorylineRepository::CreateTrack(const std::string& id, const std::string& storylineID, long long position) {
    return exec("INSERT INTO storyline_tracks (id, storyline_id, position) VALUES (?, ?, ?)",
                {id, storylineID, position});
}

Result<std::optional<std::vector<StorylineTrack>>> StorylineRepository::ListTracks(const std::string& storylineID) {
    return scanAll<StorylineTrack>(
        db_.query("SELECT id, storyline_id, position, muted FROM storyline_tracks WHERE storyline_id = ? "
                  "ORDER BY position ASC, rowid ASC",
                  {storylineID}),
        scanTrack);
}

Status StorylineRepository::DeleteTrack(const std::string& id) {
    return exec("DELETE FROM storyline_tracks WHERE id = ?", {id});
}

Result<bool> StorylineRepository::TrackExists(const std::string& id) {
    auto row = TRY(db_.queryRow("SELECT EXISTS (SELECT 1 FROM storyline_tracks WHERE id = ?)", {id}));
    return TRY(row.int64(0)) != 0;
}

// SQLite counts the rows an UPDATE matches even if the value stays the same, so muting a muted
// track is not mistaken for a missing one. The cast stores 0 or 1, the two values ReadBackProject
// accepts.
Status StorylineRepository::SetTrackMuted(const std::string& id, bool muted) {
    auto done =
        TRY(db_.exec("UPDATE storyline_tracks SET muted = ? WHERE id = ?", {static_cast<std::int64_t>(muted), id}));
    if (done.rowsAffected == 0) return fail(Error(fmt::format("track not found: {}", id), Errc::not_found));
    return {};
}

// start and duration are stored as given. ReadBackProject refuses magnitudes above 1e15, so
// callers should pass finite seconds.
Status StorylineRepository::CreateClip(const std::string& id, const std::string& trackID,
                                       const std::optional<std::string>& audioID,
                                       const std::optional<std::string>& generatedID, double start, double duration) {
    return exec(
        "INSERT INTO storyline_clips ( id, track_id, audio_id, generated_id, start, duration ) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        {id, trackID, audioID, generatedID, start, duration});
}

// There is no ORDER BY, so a caller that needs the clips in time order has to sort them.
Result<std::optional<std::vector<StorylineClip>>> StorylineRepository::ListClips(const std::string& trackID) {
    return scanAll<StorylineClip>(
        db_.query("SELECT id, track_id, audio_id, generated_id, start, duration FROM storyline_clips "
                  "WHERE track_id = ?",
                  {trackID}),
        scanClip);
}

// The error for an unknown id must keep its not_found code, since ScriptRepository::Clip turns
// exactly that code into an empty result.
Result<StorylineClip> StorylineRepository::GetClip(const std::string& id) {
    auto row = TRY(db_.queryRow(
        "SELECT id, track_id, audio_id, generated_id, start, duration FROM storyline_clips WHERE id = ?", {id}));
    return scanClip(row);
}

Status StorylineRepository::DeleteClip(const std::string& id) {
    return exec("DELETE FROM storyline_clips WHERE id = ?", {id});
}

Status StorylineRepository::MoveClips(const std::vector<std::string>& clipIDs, double delta) {
    if (clipIDs.empty()) return {};
    // The ids travel as one JSON array, so that any number of clips moves in one statement
    // without meeting SQLite's limit on bound parameters. An id that is not UTF-8 (none of ours)
    // would be mangled by the encoding and match nothing.
    auto ids = nlohmann::json(clipIDs).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // With a delta of -2.5, a start of 4 becomes 1.5 and a start of 1 becomes 0, not -1.5. The
    // clamp loses distance, so moving back by 2.5 puts that second clip at 2.5 and not at 1. An id
    // listed twice still moves its clip once.
    return exec("UPDATE storyline_clips SET start = MAX(0, start + ?) WHERE id IN (SELECT value FROM json_each(?))",
                {delta, ids});
}

// A clip that played the whole old take follows the new length, and a trimmed one is only cut back
// if it would run past the end. With before 10, after 8 and slack 0.05, a duration of 9.97 becomes
// 8, 9 is cut to 8 and 5 stays. With after 12, 9.97 becomes 12 while 9 stays 9.
Status StorylineRepository::FitClipsToTake(const std::string& generatedID, double before, double after, double slack) {
    return exec(
        "UPDATE storyline_clips SET duration = CASE WHEN duration >= ? - ? THEN ? ELSE MIN(duration, ?) END "
        "WHERE generated_id = ?",
        {before, slack, after, after, generatedID});
}

// Sets the start as given; the lower limit of 0 is applied in MoveClips, not here.
Status StorylineRepository::UpdateClipPosition(const std::string& clipID, double start) {
    return exec("UPDATE storyline_clips SET start = ? WHERE id = ?", {start, clipID});
}

// Track and start change in one statement, so the clip never shows on the new track at its old
// time.
Status StorylineRepository::UpdateClipTrackAndPosition(const std::string& clipID, const std::string& trackID,
                                                       double start) {
    return exec("UPDATE storyline_clips SET track_id = ?, start = ? WHERE id = ?", {trackID, start, clipID});
}

// A recording has no title of its own here, so its filename serves as one.
Result<std::string> StorylineRepository::GetAudioTitle(const std::string& audioID) {
    return lookupText("SELECT filename FROM audio_files WHERE id = ?", audioID);
}

Result<std::string> StorylineRepository::GetGeneratedTitle(const std::string& generatedID) {
    return lookupText("SELECT title FROM generated_audio WHERE id = ?", generatedID);
}

Result<std::string> StorylineRepository::GetProjectPath(const std::string& projectID) {
    return lookupText("SELECT path FROM projects WHERE id = ?", projectID);
}

Result<std::string> StorylineRepository::GetAudioPath(const std::string& audioID) {
    return lookupText("SELECT path FROM audio_files WHERE id = ?", audioID);
}

// Gives the path as it is stored, without looking at the file.
Result<std::string> StorylineRepository::GetGeneratedPath(const std::string& generatedID) {
    return lookupText("SELECT output_path FROM generated_audio WHERE id = ?", generatedID);
}

}  // namespace orvane::repository
