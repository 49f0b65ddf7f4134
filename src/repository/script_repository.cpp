/*
 * Stores scripts with their speakers and lines, and follows the audio of each line from job to
 * take to clip. Whole records are read by column position, so a query and the scan function it
 * feeds must change together. SetLineJob gives a line a new job; the handling of that job ends in
 * SetLineTake or SetLineError, which both copy job_id into take_job_id. Clip moves, clip lookups
 * by id and existence checks go to the StorylineRepository member, while queries that join lines
 * to clips run here.
 */
#include "repository/script_repository.h"

#include "repository/read_back.h"
#include "repository/rows.h"

namespace orvane::repository {

namespace {

// An absent cue is bound as SQL NULL; storing 0 instead would read as a cue at the very start.
// Both branches are written as db::Arg because the conditional needs one common type for a double
// and a nullptr.
db::Arg realArg(const std::optional<double>& v) { return v ? db::Arg(*v) : db::Arg(nullptr); }

// Expects id, project_id, name, format, storyline_id and a line count, in that order. TRY leaves
// at the first column that fails to read, so a half-filled record is never returned. storyline_id
// may be NULL because CreateScript does not set it; SetStoryline does later.
Result<ScriptRecord> scanScript(const db::Row& r) {
    ScriptRecord s;
    s.ID = TRY(r.text(0));
    s.ProjectID = TRY(r.text(1));
    s.Name = TRY(r.text(2));
    s.Format = TRY(r.text(3));
    s.StorylineID = optionalText(TRY(r.nullText(4)));
    // Not a stored column of scripts: the queries compute it with a COUNT subquery or pass a
    // constant in its place.
    s.LineCount = TRY(r.int64(5));
    return s;
}

// track_id is read as nullable since CreateScript leaves it out and SetSpeakerTrack fills it in
// afterwards.
Result<ScriptSpeakerRecord> scanSpeaker(const db::Row& r) {
    ScriptSpeakerRecord s;
    s.Position = TRY(r.int64(0));
    s.Name = TRY(r.text(1));
    s.Voice = optionalText(TRY(r.nullText(2)));
    s.TrackID = optionalText(TRY(r.nullText(3)));
    return s;
}

// Holds the select list and also the FROM clause with its joins, so a query adds only SELECT in
// front and further joins or a WHERE behind. The LEFT JOINs keep lines that have no job or clip
// yet; inner joins would drop them from the script. The column order is that of indexes 0 to 13 in
// scanLine, so a new column goes after l.take_job_id and before FROM.
constexpr const char* kLineColumns =
    "l.line_index, l.speaker, l.text, l.cue_start, l.cue_end, l.job_id, l.generated_id, l.clip_id, l.duration, "
    "l.error, j.status, j.error, c.start, l.take_job_id FROM script_lines l LEFT JOIN jobs j ON j.id = l.job_id "
    "LEFT JOIN storyline_clips c ON c.id = l.clip_id";

// Columns 10 to 12 come from the joined jobs and storyline_clips rows, so they are NULL when
// job_id or clip_id is NULL or matches no row. A caller should therefore test ClipStart itself and
// not infer it from ClipID.
Result<ScriptLineRecord> scanLine(const db::Row& r) {
    ScriptLineRecord l;
    l.Index = TRY(r.int64(0));
    l.Speaker = TRY(r.text(1));
    l.Text = TRY(r.text(2));
    l.CueStart = optionalReal(TRY(r.nullReal(3)));
    l.CueEnd = optionalReal(TRY(r.nullReal(4)));
    l.JobID = optionalText(TRY(r.nullText(5)));
    l.GeneratedID = optionalText(TRY(r.nullText(6)));
    l.ClipID = optionalText(TRY(r.nullText(7)));
    l.Duration = optionalReal(TRY(r.nullReal(8)));
    l.Error = optionalText(TRY(r.nullText(9)));
    l.JobStatus = optionalText(TRY(r.nullText(10)));
    l.JobError = optionalText(TRY(r.nullText(11)));
    l.ClipStart = optionalReal(TRY(r.nullReal(12)));
    l.TakeJobID = optionalText(TRY(r.nullText(13)));
    return l;
}

// Turns a query for start and duration into an optional span. No rows is an ordinary empty result,
// while a failed query stays an error, so a caller can tell a missing clip from a lookup that did
// not work. Only the first row is used, so the query has to put the wanted one in front.
Result<std::optional<ClipSpan>> spanOf(Result<std::vector<db::Row>> rows) {
    if (!rows) return fail(rows.error());
    if (rows->empty()) return std::optional<ClipSpan>{};
    const auto& r = rows->front();
    return std::optional{ClipSpan{TRY(r.real(0)), TRY(r.real(1))}};
}

}  // namespace

// Drops the affected row count and prefixes a failure with the given label. An UPDATE or DELETE
// that matches no row still succeeds, so the setters below do not report an unknown script,
// speaker or line.
Status ScriptRepository::exec(std::string_view sql, const db::Args& args, std::string_view what) {
    if (auto r = db_.exec(sql, args); !r) return failWrap(r.error(), what);
    return {};
}

// Writes through the connection the transaction hands in, and a failed insert leaves the lambda
// with its error, so a script is not stored with part of its lines. StorylineID, LineCount, a
// speaker's TrackID and the job, take and clip fields of a line are not written, whatever the
// records passed in hold.
Status ScriptRepository::CreateScript(const ScriptRecord& script, const std::vector<ScriptSpeakerRecord>& speakers,
                                      const std::vector<ScriptLineRecord>& lines) {
    auto s = db_.transaction([&](db::Conn& c) -> Status {
        // The parent row goes in first, so that the speaker and line rows refer to a script that
        // already exists.
        TRY(c.exec("INSERT INTO scripts (id, project_id, name, format) VALUES (?, ?, ?, ?)",
                   {script.ID, script.ProjectID, script.Name, script.Format}));
        for (const auto& sp : speakers)
            TRY(c.exec("INSERT INTO script_speakers (script_id, position, name, voice) VALUES (?, ?, ?, ?)",
                       {script.ID, sp.Position, sp.Name, sp.Voice}));
        for (const auto& l : lines)
            TRY(
                c.exec("INSERT INTO script_lines (script_id, line_index, speaker, text, cue_start, cue_end) "
                       "VALUES (?, ?, ?, ?, ?, ?)",
                       {script.ID, l.Index, l.Speaker, l.Text, realArg(l.CueStart), realArg(l.CueEnd)}));
        return {};
    });
    // The label is added once out here, so it covers whatever error the transaction reports and
    // not just a failed insert.
    if (!s) return failWrap(s.error(), "insert script");
    return {};
}

// Works in two stages: each row must pass the same scanner the normal reads use, then one query
// looks for values the scanners may let through. Being static and given a connection, it can run
// inside a transaction the caller still has open.
Status ScriptRepository::ReadBackProject(db::Conn& c, const std::string& projectID) {
    // The constant 0 fills the sixth column scanScript reads; the real count does not matter for
    // this check.
    TRY(scanEach(c,
                 "SELECT s.id, s.project_id, s.name, s.format, s.storyline_id, 0 FROM scripts s "
                 "WHERE s.project_id = ?",
                 projectID, scanScript));
    TRY(scanEach(c,
                 "SELECT sp.position, sp.name, sp.voice, sp.track_id FROM script_speakers sp "
                 "JOIN scripts s ON s.id = sp.script_id WHERE s.project_id = ?",
                 projectID, scanSpeaker));
    // kLineColumns already ends in its own joins, so the join to scripts is simply appended before
    // the WHERE.
    TRY(scanEach(c, fmt::format("SELECT {} JOIN scripts s ON s.id = l.script_id WHERE s.project_id = ?", kLineColumns),
                 projectID, scanLine));
    // A voice that is not a JSON object, or a fractional index, would break the script's view.
    auto odd = c.queryRow(
        "SELECT 'script_speakers', sp.script_id FROM script_speakers sp JOIN scripts s ON s.id = sp.script_id "
        "WHERE s.project_id = ?1 AND (typeof(sp.position) <> 'integer' OR (sp.voice IS NOT NULL AND "
        "(NOT json_valid(sp.voice) OR json_type(sp.voice) <> 'object'))) "
        "UNION ALL SELECT 'script_lines', l.script_id FROM script_lines l JOIN scripts s ON s.id = l.script_id "
        "WHERE s.project_id = ?1 AND (typeof(l.line_index) <> 'integer' "
        "OR typeof(l.cue_start) NOT IN ('integer', 'real', 'null') OR typeof(l.cue_end) NOT IN ('integer', 'real', "
        "'null') OR typeof(l.duration) NOT IN ('integer', 'real', 'null')) "
        "LIMIT 1",
        {projectID});
    // Finding a row is the failure here. For example, a voice of [] is valid JSON, but json_type
    // gives 'array' and not 'object', so the message names script_speakers and the id of its
    // script.
    if (odd) return failf("{} row of script {} holds a value of the wrong type", TRY(odd->text(0)), TRY(odd->text(1)));
    // not_found means no offending row exists, which is the passing case; any other error means
    // the check itself did not run and must not count as a pass.
    if (!odd.error().is(Errc::not_found)) return fail(odd.error());
    return {};
}

// The count is a subquery, so a script without lines is listed with 0, where an inner join would
// lose it. rowid settles the order of scripts that share a created_at.
Result<std::vector<ScriptRecord>> ScriptRepository::ListByProject(const std::string& projectID) {
    return scanRows(db_.query("SELECT s.id, s.project_id, s.name, s.format, s.storyline_id, "
                              "(SELECT COUNT(*) FROM script_lines l WHERE l.script_id = s.id) FROM scripts s "
                              "WHERE s.project_id = ? ORDER BY s.created_at DESC, s.rowid DESC",
                              {projectID}),
                    scanScript, "list scripts");
}

Result<ScriptRecord> ScriptRepository::GetScript(const std::string& id) {
    auto row = db_.queryRow(
        "SELECT s.id, s.project_id, s.name, s.format, s.storyline_id, "
        "(SELECT COUNT(*) FROM script_lines l WHERE l.script_id = s.id) FROM scripts s "
        "WHERE s.id = ?",
        {id});
    // Passed on without a label, so the caller can test it for not_found.
    if (!row) return fail(row.error());
    return scanScript(*row);
}

Result<std::vector<ScriptSpeakerRecord>> ScriptRepository::ListSpeakers(const std::string& scriptID) {
    return scanRows(db_.query("SELECT position, name, voice, track_id FROM script_speakers WHERE script_id = ? "
                              "ORDER BY position",
                              {scriptID}),
                    scanSpeaker, "list script speakers");
}

Result<std::vector<ScriptLineRecord>> ScriptRepository::ListLines(const std::string& scriptID) {
    return scanRows(
        db_.query(fmt::format("SELECT {} WHERE l.script_id = ? ORDER BY l.line_index", kLineColumns), {scriptID}),
        scanLine, "list script lines");
}

// Uses the same columns and scanner as ListLines, so a line looks the same read alone or in the
// list. The index is matched against the stored line_index and is not a place in that list.
Result<ScriptLineRecord> ScriptRepository::GetLine(const std::string& scriptID, long long index) {
    auto row = db_.queryRow(fmt::format("SELECT {} WHERE l.script_id = ? AND l.line_index = ?", kLineColumns),
                            {scriptID, index});
    if (!row) return fail(row.error());
    return scanLine(*row);
}

// Names only the scripts table, so the removal of speakers and lines rests on the schema.
Status ScriptRepository::DeleteScript(const std::string& id) {
    return exec("DELETE FROM scripts WHERE id = ?", {id}, "delete script");
}

// The text is stored as given. ReadBackProject accepts only a JSON object in this column, so the
// caller has to pass one.
Status ScriptRepository::SetVoice(const std::string& scriptID, long long position, const std::string& voice) {
    return exec("UPDATE script_speakers SET voice = ? WHERE script_id = ? AND position = ?",
                {voice, scriptID, position}, "set voice");
}

Status ScriptRepository::SetStoryline(const std::string& scriptID, const std::string& storylineID) {
    return exec("UPDATE scripts SET storyline_id = ? WHERE id = ?", {storylineID, scriptID}, "set script storyline");
}

Status ScriptRepository::SetSpeakerTrack(const std::string& scriptID, long long position, const std::string& trackID) {
    return exec("UPDATE script_speakers SET track_id = ? WHERE script_id = ? AND position = ?",
                {trackID, scriptID, position}, "set speaker track");
}

// Leaves take_job_id, generated_id and clip_id alone. If job J1 was handled, both job columns hold
// J1; setting J2 gives job_id J2 beside take_job_id J1, which marks the new take as outstanding
// while the old one stays on the timeline.
Status ScriptRepository::SetLineJob(const std::string& scriptID, long long index, const std::string& jobID) {
    return exec("UPDATE script_lines SET job_id = ?, error = NULL WHERE script_id = ? AND line_index = ?",
                {jobID, scriptID, index}, "set line job");
}

// The job, take and clip columns stay, so the line can hold its new text beside audio spoken from
// the old one until another job is handled.
Status ScriptRepository::SetLineText(const std::string& scriptID, long long index, const std::string& text) {
    return exec("UPDATE script_lines SET text = ? WHERE script_id = ? AND line_index = ?", {text, scriptID, index},
                "set line text");
}

// The take and the handled mark change in one statement, so no reader sees one without the other.
// take_job_id is copied from the row and not passed in, so the take given here must belong to the
// line's current job.
Status ScriptRepository::SetLineTake(const std::string& scriptID, long long index, const std::string& generatedID,
                                     const std::optional<std::string>& clipID, double duration) {
    return exec(
        "UPDATE script_lines SET generated_id = ?, clip_id = ?, duration = ?, error = NULL, take_job_id = job_id "
        "WHERE script_id = ? AND line_index = ?",
        {generatedID, clipID, duration, scriptID, index}, "set line take");
}

// Only lines still near the old length change. With before 4.0, after 3.5 and slack 0.05, a stored
// 4.03 is 0.03 away and becomes 3.5, while a stored 2.0 stays. A NULL duration makes the
// comparison NULL, so that row is skipped.
Status ScriptRepository::SetTakeLength(const std::string& generatedID, double before, double after, double slack) {
    return exec("UPDATE script_lines SET duration = ? WHERE generated_id = ? AND ABS(duration - ?) <= ?",
                {after, generatedID, before, slack}, "set take length");
}

// An earlier take, its clip and its length stay recorded beside the error. Without the copy of
// job_id, a placement that failed would look as if it were still on its way.
Status ScriptRepository::SetLineError(const std::string& scriptID, long long index, const std::string& error) {
    return exec("UPDATE script_lines SET error = ?, take_job_id = job_id WHERE script_id = ? AND line_index = ?",
                {error, scriptID, index}, "set line error");
}

// Looks at job_id alone, so a job that a newer one has replaced on its line is no longer found.
Result<std::pair<std::string, long long>> ScriptRepository::FindLineByJob(const std::string& jobID) {
    auto row = db_.queryRow("SELECT script_id, line_index FROM script_lines WHERE job_id = ? LIMIT 1", {jobID});
    if (!row) return fail(row.error());
    return std::pair{TRY(row->text(0)), static_cast<long long>(TRY(row->int64(1)))};
}

// When a job has registered more than one output the newest wins, with rowid deciding between
// equal created_at values.
Result<Take> ScriptRepository::TakeOfJob(const std::string& jobID) {
    auto row = db_.queryRow(
        "SELECT id, output_path FROM generated_audio WHERE job_id = ? ORDER BY created_at DESC, rowid DESC LIMIT 1",
        {jobID});
    if (!row) return fail(row.error());
    return Take{TRY(row->text(0)), TRY(row->text(1))};
}

Result<Recording> ScriptRepository::RecordingByID(const std::string& id) {
    auto row = db_.queryRow("SELECT project_id, path FROM audio_files WHERE id = ?", {id});
    // Only not_found leads on to generated_audio. Any other error is kept, as a second lookup
    // could hide it. An id present in both tables resolves to the audio_files row.
    if (!row && row.error().is(Errc::not_found))
        row = db_.queryRow("SELECT project_id, output_path FROM generated_audio WHERE id = ?", {id});
    if (!row) return fail(row.error());
    return Recording{TRY(row->text(0)), TRY(row->text(1))};
}

Result<std::optional<ClipSpan>> ScriptRepository::Clip(const std::string& clipID) {
    auto clip = storylines_.GetClip(clipID);
    // Must come before the general error test below, or a clip that is gone would be reported as a
    // failure and not as an empty result.
    if (!clip && clip.error().is(Errc::not_found)) return std::optional<ClipSpan>{};
    if (!clip) return fail(clip.error());
    return std::optional{ClipSpan{clip->Start, clip->Duration}};
}

Result<std::optional<ClipSpan>> ScriptRepository::PreviousClip(const std::string& scriptID, long long index) {
    return spanOf(
        db_.query("SELECT c.start, c.duration FROM script_lines l JOIN storyline_clips c ON c.id = l.clip_id "
                  "WHERE l.script_id = ? AND l.line_index < ? ORDER BY l.line_index DESC LIMIT 1",
                  {scriptID, index}));
}

// EXISTS gives one row holding 0 or 1 even when nothing matches, so an error here is a real one.
// The line at index itself does not count.
Result<bool> ScriptRepository::HasLaterClip(const std::string& scriptID, long long index) {
    auto row = db_.queryRow(
        "SELECT EXISTS (SELECT 1 FROM script_lines l JOIN storyline_clips c ON c.id = l.clip_id "
        "WHERE l.script_id = ? AND l.line_index > ?)",
        {scriptID, index});
    if (!row) return fail(row.error());
    return TRY(row->int64(0)) != 0;
}

// Collects the clip ids first and leaves the move to MoveClips, which stops a start from going
// below 0. The NULL filter matters because a NULL id could not be read as text and would fail the
// whole list. The plus sign before the lambda turns it into a plain function pointer.
Status ScriptRepository::ShiftLaterClips(const std::string& scriptID, long long index, double delta) {
    auto clips = scanRows(
        db_.query("SELECT clip_id FROM script_lines WHERE script_id = ? AND line_index > ? AND clip_id IS NOT NULL",
                  {scriptID, index}),
        +[](const db::Row& r) { return r.text(0); }, "move later clips");
    if (!clips) return fail(clips.error());
    if (auto moved = storylines_.MoveClips(*clips, delta); !moved) return failWrap(moved.error(), "move later clips");
    return {};
}

Result<bool> ScriptRepository::TrackExists(const std::string& trackID) { return storylines_.TrackExists(trackID); }

Result<bool> ScriptRepository::StorylineExists(const std::string& storylineID) {
    return storylines_.StorylineExists(storylineID);
}

// The speaker comes from the line that owns the clip, else from the script speaker assigned to the
// clip's track, else it is left empty. The inner join to generated_audio drops clips without a
// generated take. Clips with the same start are ordered by track position and then rowid, which
// keeps the output stable.
Result<std::vector<SubtitleClip>> ScriptRepository::SubtitleClips(const std::string& storylineID) {
    auto rows = db_.query(
        "SELECT c.start, c.duration, g.text_prompt, "
        "COALESCE((SELECT l.speaker FROM script_lines l WHERE l.clip_id = c.id LIMIT 1), "
        "(SELECT sp.name FROM script_speakers sp WHERE sp.track_id = c.track_id LIMIT 1)) "
        "FROM storyline_clips c JOIN storyline_tracks t ON t.id = c.track_id "
        "JOIN generated_audio g ON g.id = c.generated_id "
        "WHERE t.storyline_id = ? AND t.muted = 0 AND g.text_prompt IS NOT NULL AND g.text_prompt != '' "
        "ORDER BY c.start, t.position, c.rowid",
        {storylineID});
    if (!rows) return failWrap(rows.error(), "list subtitle clips");
    std::vector<SubtitleClip> out;
    // A row that cannot be read fails the whole list, so the caller never gets subtitles with a
    // silent gap.
    for (const auto& r : *rows) {
        SubtitleClip s;
        s.Start = TRY(r.real(0));
        s.Duration = TRY(r.real(1));
        s.Text = TRY(r.text(2));
        s.Speaker = optionalText(TRY(r.nullText(3)));
        out.push_back(std::move(s));
    }
    return out;
}

}  // namespace orvane::repository
