#include "repository/storyline_repository.h"

namespace orvane::repository {

namespace {

Result<Storyline> scanStoryline(const db::Row& r) {
    auto id = r.text(0);
    if (!id) return fail(id.error());
    auto project = r.text(1);
    if (!project) return fail(project.error());
    auto name = r.text(2);
    if (!name) return fail(name.error());
    return Storyline{std::move(*id), std::move(*project), std::move(*name)};
}

Result<StorylineTrack> scanTrack(const db::Row& r) {
    auto id = r.text(0);
    if (!id) return fail(id.error());
    auto storyline = r.text(1);
    if (!storyline) return fail(storyline.error());
    auto position = r.int64(2);
    if (!position) return fail(position.error());
    auto muted = r.boolean(3);
    if (!muted) return fail(muted.error());
    return StorylineTrack{std::move(*id), std::move(*storyline), *position, *muted};
}

Result<StorylineClip> scanClip(const db::Row& r) {
    auto id = r.text(0);
    if (!id) return fail(id.error());
    auto track = r.text(1);
    if (!track) return fail(track.error());
    auto audio = r.nullText(2);
    if (!audio) return fail(audio.error());
    auto generated = r.nullText(3);
    if (!generated) return fail(generated.error());
    auto start = r.real(4);
    if (!start) return fail(start.error());
    auto duration = r.real(5);
    if (!duration) return fail(duration.error());
    StorylineClip c{std::move(*id), std::move(*track), std::nullopt, std::nullopt, *start, *duration};
    if (audio->Valid) c.AudioID = std::move(audio->String);
    if (generated->Valid) c.GeneratedID = std::move(generated->String);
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
        auto v = scan(r);
        if (!v) return fail(v.error());
        out.push_back(std::move(*v));
    }
    return std::optional<std::vector<T>>(std::move(out));
}

}  // namespace

Status StorylineRepository::exec(std::string_view sql, const db::Args& args) {
    auto r = db_.exec(sql, args);
    if (!r) return fail(r.error());
    return {};
}

Result<std::string> StorylineRepository::lookupText(std::string_view sql, const std::string& key) {
    auto row = db_.queryRow(sql, {key});
    if (!row) return fail(row.error());
    return row->text(0);
}

Status StorylineRepository::CreateStoryline(const std::string& id, const std::string& projectID,
                                            const std::string& name) {
    return exec("INSERT INTO storylines (id, project_id, name) VALUES (?, ?, ?)", {id, projectID, name});
}

Result<std::optional<std::vector<Storyline>>> StorylineRepository::ListByProject(const std::string& projectID) {
    return scanAll<Storyline>(
        db_.query("SELECT id, project_id, name FROM storylines WHERE project_id = ? ORDER BY created_at DESC",
                  {projectID}),
        scanStoryline);
}

Result<Storyline> StorylineRepository::GetStoryline(const std::string& id) {
    auto row = db_.queryRow("SELECT id, project_id, name FROM storylines WHERE id = ?", {id});
    if (!row) return fail(row.error());
    return scanStoryline(*row);
}

Status StorylineRepository::DeleteStoryline(const std::string& id) {
    return exec("DELETE FROM storylines WHERE id = ?", {id});
}

Status StorylineRepository::CreateTrack(const std::string& id, const std::string& storylineID, long long position) {
    return exec("INSERT INTO storyline_tracks (id, storyline_id, position) VALUES (?, ?, ?)",
                {id, storylineID, position});
}

Result<std::optional<std::vector<StorylineTrack>>> StorylineRepository::ListTracks(const std::string& storylineID) {
    return scanAll<StorylineTrack>(
        db_.query("SELECT id, storyline_id, position, muted FROM storyline_tracks WHERE storyline_id = ? "
                  "ORDER BY position ASC",
                  {storylineID}),
        scanTrack);
}

Status StorylineRepository::DeleteTrack(const std::string& id) {
    return exec("DELETE FROM storyline_tracks WHERE id = ?", {id});
}

Status StorylineRepository::SetTrackMuted(const std::string& id, bool muted) {
    auto done = TRY(db_.exec("UPDATE storyline_tracks SET muted = ? WHERE id = ?", {static_cast<std::int64_t>(muted), id}));
    if (done.rowsAffected == 0) return fail(Error(fmt::format("track not found: {}", id), Errc::not_found));
    return {};
}

Status StorylineRepository::CreateClip(const std::string& id, const std::string& trackID,
                                       const std::optional<std::string>& audioID,
                                       const std::optional<std::string>& generatedID, double start, double duration) {
    return exec(
        "INSERT INTO storyline_clips ( id, track_id, audio_id, generated_id, start, duration ) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        {id, trackID, audioID, generatedID, start, duration});
}

Result<std::optional<std::vector<StorylineClip>>> StorylineRepository::ListClips(const std::string& trackID) {
    return scanAll<StorylineClip>(
        db_.query("SELECT id, track_id, audio_id, generated_id, start, duration FROM storyline_clips "
                  "WHERE track_id = ?",
                  {trackID}),
        scanClip);
}

Status StorylineRepository::DeleteClip(const std::string& id) {
    return exec("DELETE FROM storyline_clips WHERE id = ?", {id});
}

Status StorylineRepository::UpdateClipPosition(const std::string& clipID, double start) {
    return exec("UPDATE storyline_clips SET start = ? WHERE id = ?", {start, clipID});
}

Status StorylineRepository::UpdateClipTrackAndPosition(const std::string& clipID, const std::string& trackID,
                                                       double start) {
    return exec("UPDATE storyline_clips SET track_id = ?, start = ? WHERE id = ?", {trackID, start, clipID});
}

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

Result<std::string> StorylineRepository::GetGeneratedPath(const std::string& generatedID) {
    return lookupText("SELECT output_path FROM generated_audio WHERE id = ?", generatedID);
}

}  // namespace orvane::repository
