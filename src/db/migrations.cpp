#include "db/migrations.h"

namespace orvane::db {

const std::vector<std::string_view>& migrationStatements() {
    static const std::vector<std::string_view> statements = {
        R"(CREATE TABLE IF NOT EXISTS projects (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    path TEXT NOT NULL,
    description TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME
))",
        R"(CREATE TABLE IF NOT EXISTS plugins (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL UNIQUE,
    display_name TEXT NOT NULL,
    plugin_type TEXT NOT NULL,
    category TEXT,
    installed BOOLEAN NOT NULL DEFAULT 0,
    enabled BOOLEAN NOT NULL DEFAULT 0,
    install_status TEXT NOT NULL DEFAULT 'not_installed',
    service_status TEXT NOT NULL DEFAULT 'stopped',
    runtime_profile TEXT,
    python_version TEXT,
    venv_path TEXT,
    requirements_cpu TEXT,
    requirements_gpu TEXT,
    service_entry TEXT,
    service_port INTEGER,
    version TEXT,
    install_path TEXT,
    dependencies TEXT,
    last_installed_at DATETIME,
    last_started_at DATETIME,
    last_stopped_at DATETIME,
    last_error TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME
))",
        R"(CREATE TABLE IF NOT EXISTS plugin_logs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    plugin_id TEXT NOT NULL,
    level TEXT,
    step TEXT,
    message TEXT NOT NULL,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (plugin_id) REFERENCES plugins(id) ON DELETE CASCADE
))",
        R"(CREATE TABLE IF NOT EXISTS plugin_dependencies (
    plugin_id TEXT NOT NULL,
    depends_on_plugin_id TEXT NOT NULL,
    dependency_type TEXT NOT NULL DEFAULT 'required',
    PRIMARY KEY (plugin_id, depends_on_plugin_id),
    FOREIGN KEY (plugin_id) REFERENCES plugins(id) ON DELETE CASCADE,
    FOREIGN KEY (depends_on_plugin_id) REFERENCES plugins(id) ON DELETE CASCADE
))",
        R"(CREATE TABLE IF NOT EXISTS audio_files (
    id TEXT PRIMARY KEY,
    project_id TEXT NOT NULL,
    filename TEXT NOT NULL,
    path TEXT NOT NULL,
    duration REAL,
    sample_rate INTEGER,
    channels INTEGER,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (project_id) REFERENCES projects(id) ON DELETE CASCADE
))",
        R"(CREATE TABLE IF NOT EXISTS generated_audio (
    id TEXT PRIMARY KEY,
    project_id TEXT NOT NULL,
    job_id TEXT,
    title TEXT,
    text_prompt TEXT,
    output_path TEXT NOT NULL,
    generation_type TEXT,
    model_used TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (project_id) REFERENCES projects(id) ON DELETE CASCADE
))",
        R"(CREATE TABLE IF NOT EXISTS storylines (
    id TEXT PRIMARY KEY,
    project_id TEXT NOT NULL,
    name TEXT NOT NULL,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME,
    FOREIGN KEY (project_id) REFERENCES projects(id) ON DELETE CASCADE
))",
        R"(CREATE TABLE IF NOT EXISTS storyline_tracks (
    id TEXT PRIMARY KEY,
    storyline_id TEXT NOT NULL,
    position INTEGER NOT NULL,
    muted BOOLEAN DEFAULT 0,
    FOREIGN KEY (storyline_id) REFERENCES storylines(id) ON DELETE CASCADE
))",
        R"(CREATE TABLE IF NOT EXISTS storyline_clips (
    id TEXT PRIMARY KEY,
    track_id TEXT NOT NULL,
    audio_id TEXT,
    generated_id TEXT,
    start REAL NOT NULL,
    duration REAL NOT NULL,
    FOREIGN KEY (track_id) REFERENCES storyline_tracks(id) ON DELETE CASCADE,
    FOREIGN KEY (audio_id) REFERENCES audio_files(id) ON DELETE SET NULL,
    FOREIGN KEY (generated_id) REFERENCES generated_audio(id) ON DELETE SET NULL
))",
        R"(CREATE TABLE IF NOT EXISTS jobs (
    id TEXT PRIMARY KEY,
    plugin_id TEXT,
    project_id TEXT,
    job_type TEXT NOT NULL,
    status TEXT NOT NULL,
    payload TEXT,
    result TEXT,
    progress INTEGER DEFAULT 0,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    started_at DATETIME,
    finished_at DATETIME,
    error TEXT,
    FOREIGN KEY (plugin_id) REFERENCES plugins(id) ON DELETE SET NULL,
    FOREIGN KEY (project_id) REFERENCES projects(id) ON DELETE CASCADE
))",
        "CREATE INDEX IF NOT EXISTS idx_jobs_plugin_id ON jobs(plugin_id)",
        R"(CREATE TABLE IF NOT EXISTS job_logs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    job_id TEXT,
    message TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
))",
        R"(CREATE TABLE IF NOT EXISTS ai_engine_state (
    id INTEGER PRIMARY KEY,
    installed BOOLEAN,
    version TEXT,
    install_path TEXT,
    last_start DATETIME
))",
        R"(CREATE TABLE IF NOT EXISTS settings (
    key TEXT PRIMARY KEY,
    value TEXT
))",
        R"(CREATE TRIGGER IF NOT EXISTS update_plugins_updated_at
AFTER UPDATE ON plugins
FOR EACH ROW
BEGIN
    UPDATE plugins SET updated_at = CURRENT_TIMESTAMP WHERE id = OLD.id;
END)",
        "CREATE INDEX IF NOT EXISTS idx_plugins_installed ON plugins(installed)",
        "CREATE INDEX IF NOT EXISTS idx_plugins_install_status ON plugins(install_status)",
        "CREATE INDEX IF NOT EXISTS idx_plugins_service_status ON plugins(service_status)",
        // Seed rows: INSERT OR IGNORE keeps whatever the user or the system changed since.
        "INSERT OR IGNORE INTO plugins (id, name, display_name, plugin_type, category) "
        "VALUES ('whisper', 'whisper', 'OpenAI Whisper', 'stt', 'speech')",
        "INSERT OR IGNORE INTO plugins (id, name, display_name, plugin_type, category) "
        "VALUES ('qwen', 'qwen', 'Qwen3 TTS', 'tts', 'voice')",
        "INSERT OR IGNORE INTO settings (key, value) VALUES ('whisper_model', 'tiny')",
        "INSERT OR IGNORE INTO settings (key, value) VALUES ('qwen_voice_design_model', 'Qwen3-TTS-12Hz-1.7B-VoiceDesign')",
        "INSERT OR IGNORE INTO settings (key, value) VALUES ('qwen_voice_clone_model', 'Qwen3-TTS-12Hz-1.7B-Base')",
        "INSERT OR IGNORE INTO settings (key, value) VALUES ('qwen_voice_custom_model', 'Qwen3-TTS-12Hz-1.7B-CustomVoice')",
        "INSERT OR IGNORE INTO settings (key, value) VALUES ('qwen_models_downloaded', '0')",
        // Scripts: a cast of speakers, their voices and the numbered lines they speak, each line with
        // its latest take and where that take sits on the script's storyline.
        R"(CREATE TABLE IF NOT EXISTS scripts (
    id TEXT PRIMARY KEY,
    project_id TEXT NOT NULL,
    name TEXT NOT NULL,
    format TEXT NOT NULL,
    storyline_id TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (project_id) REFERENCES projects(id) ON DELETE CASCADE,
    FOREIGN KEY (storyline_id) REFERENCES storylines(id) ON DELETE SET NULL
))",
        R"(CREATE TABLE IF NOT EXISTS script_speakers (
    script_id TEXT NOT NULL,
    position INTEGER NOT NULL,
    name TEXT NOT NULL,
    voice TEXT,
    track_id TEXT,
    PRIMARY KEY (script_id, position),
    FOREIGN KEY (script_id) REFERENCES scripts(id) ON DELETE CASCADE,
    FOREIGN KEY (track_id) REFERENCES storyline_tracks(id) ON DELETE SET NULL
))",
        R"(CREATE TABLE IF NOT EXISTS script_lines (
    script_id TEXT NOT NULL,
    line_index INTEGER NOT NULL,
    speaker TEXT NOT NULL,
    text TEXT NOT NULL,
    cue_start REAL,
    cue_end REAL,
    job_id TEXT,
    generated_id TEXT,
    clip_id TEXT,
    duration REAL,
    error TEXT,
    take_job_id TEXT,
    PRIMARY KEY (script_id, line_index),
    FOREIGN KEY (script_id) REFERENCES scripts(id) ON DELETE CASCADE,
    FOREIGN KEY (generated_id) REFERENCES generated_audio(id) ON DELETE SET NULL,
    FOREIGN KEY (clip_id) REFERENCES storyline_clips(id) ON DELETE SET NULL
))",
        // The completion of a job finds its line, and deleting a clip, a take or a track finds what
        // refers to it, without a scan of every script.
        "CREATE INDEX IF NOT EXISTS idx_script_lines_job_id ON script_lines(job_id)",
        "CREATE INDEX IF NOT EXISTS idx_script_lines_clip_id ON script_lines(clip_id)",
        "CREATE INDEX IF NOT EXISTS idx_script_lines_generated_id ON script_lines(generated_id)",
        "CREATE INDEX IF NOT EXISTS idx_script_speakers_track_id ON script_speakers(track_id)",
        "CREATE INDEX IF NOT EXISTS idx_scripts_storyline_id ON scripts(storyline_id)",
        // A failed job is retried at most once: the retry takes over its chunks, so a second one
        // would start from nothing. The key lets one of two simultaneous retries win.
        R"(CREATE TABLE IF NOT EXISTS job_retries (
    job_id TEXT PRIMARY KEY,
    retry_id TEXT NOT NULL,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (job_id) REFERENCES jobs(id) ON DELETE CASCADE
))",
        // A job's newest log lines and their count without a scan of every job's lines.
        "CREATE INDEX IF NOT EXISTS idx_job_logs_job_id ON job_logs(job_id)",
        // Books: a manuscript's chapters in reading order, each with what its latest rendering
        // was made from (rendered_key) so that only what changed is spoken again. The voice is
        // kept as the book holds it (JSON), so a book speaks the same after the library changes.
        R"(CREATE TABLE IF NOT EXISTS books (
    id TEXT PRIMARY KEY,
    project_id TEXT NOT NULL,
    title TEXT NOT NULL,
    author TEXT NOT NULL DEFAULT '',
    narrator TEXT NOT NULL DEFAULT '',
    year INTEGER,
    description TEXT NOT NULL DEFAULT '',
    language TEXT NOT NULL DEFAULT '',
    voice TEXT,
    cover_path TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (project_id) REFERENCES projects(id) ON DELETE CASCADE
))",
        R"(CREATE TABLE IF NOT EXISTS book_chapters (
    id TEXT PRIMARY KEY,
    book_id TEXT NOT NULL,
    position INTEGER NOT NULL,
    title TEXT NOT NULL,
    text TEXT NOT NULL,
    skip INTEGER NOT NULL DEFAULT 0,
    voice TEXT,
    rendered_key TEXT,
    job_id TEXT,
    generated_id TEXT,
    rendered_path TEXT,
    duration REAL,
    error TEXT,
    FOREIGN KEY (book_id) REFERENCES books(id) ON DELETE CASCADE
))",
        // Positions are renumbered by a split or a merge, so they are ordered, not unique.
        "CREATE INDEX IF NOT EXISTS idx_books_project_id ON books(project_id)",
        "CREATE INDEX IF NOT EXISTS idx_book_chapters_book_position ON book_chapters(book_id, position)",
        "CREATE INDEX IF NOT EXISTS idx_book_chapters_job_id ON book_chapters(job_id)",
        // What the project's spoken text says instead of what is written, applied in order.
        R"(CREATE TABLE IF NOT EXISTS lexicon_entries (
    project_id TEXT NOT NULL,
    position INTEGER NOT NULL,
    match TEXT NOT NULL,
    say TEXT NOT NULL,
    whole_word INTEGER NOT NULL DEFAULT 1,
    case_sensitive INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (project_id, position),
    FOREIGN KEY (project_id) REFERENCES projects(id) ON DELETE CASCADE
))",
        // Voices: kept outside every project, their files under the data root's "voices" folder
        // (the references a clone speaks from, its sample take). Names are unique whatever their
        // case. reference_files is the JSON list [{"file", "duration"}] of file names in that
        // folder; preview_job_id is the job whose take becomes the sample once it completes.
        R"(CREATE TABLE IF NOT EXISTS voices (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    mode TEXT NOT NULL,
    language TEXT NOT NULL DEFAULT '',
    ref_text TEXT NOT NULL DEFAULT '',
    reference_files TEXT NOT NULL DEFAULT '[]',
    description TEXT NOT NULL DEFAULT '',
    speaker TEXT NOT NULL DEFAULT '',
    instruction TEXT NOT NULL DEFAULT '',
    note TEXT NOT NULL DEFAULT '',
    tags TEXT NOT NULL DEFAULT '[]',
    sample_file TEXT,
    preview_job_id TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
))",
        "CREATE UNIQUE INDEX IF NOT EXISTS idx_voices_name ON voices(name COLLATE NOCASE)",
        "CREATE INDEX IF NOT EXISTS idx_voices_preview_job_id ON voices(preview_job_id)",
        // Quality: every generated chunk heard back. One row per job and chunk (1-based index):
        // what it should say, what was heard, its faults (a JSON list of names), how many
        // requests it took, its state ("passed", "flagged", "accepted", "replaced") and where
        // it lies in the take, in seconds.
        R"(CREATE TABLE IF NOT EXISTS chunk_quality (
    job_id TEXT NOT NULL,
    chunk_index INTEGER NOT NULL,
    text TEXT NOT NULL,
    transcript TEXT NOT NULL DEFAULT '',
    wer REAL NOT NULL DEFAULT 0,
    faults TEXT NOT NULL DEFAULT '[]',
    attempts INTEGER NOT NULL DEFAULT 1,
    state TEXT NOT NULL,
    start_s REAL NOT NULL DEFAULT 0,
    end_s REAL NOT NULL DEFAULT 0,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY (job_id, chunk_index),
    FOREIGN KEY (job_id) REFERENCES jobs(id) ON DELETE CASCADE
))",
    };
    return statements;
}

Status Migrate(Database& db) {
    for (auto sql : migrationStatements()) {
        TRY(db.execScript(sql));
    }
    return {};
}

}  // namespace orvane::db
