// The statement reader and the import's check of a backup's "backup.sql": any text is either
// refused or yields only INSERTs into the importable tables, with their known columns each named
// once, every row belonging to the project, exactly one project row. What is accepted also reads
// back the same once written again in the export's form.

#include <unistd.h>

#include <string>
#include <vector>

#include <fmt/ranges.h>

#include "db/database.h"
#include "db/migrations.h"
#include "fuzz_support.h"
#include "service/backup_statements.h"

namespace {

using namespace orvane;
using fuzz::violated;

// The project every dump is checked against: the seeds' rows carry this id, apart from the one
// that names 'other' to try a foreign row.
constexpr const char* kProject = "5f0c7e1a-proj";
// Filled once at start-up and read by each input after that, so the schema database is not opened
// again per input. It maps a table's name to the set of its column names.
service::ColumnSets gKnown;

// The columns of the importable tables, read from a freshly migrated database so that a schema
// change reaches the fuzzer without an edit here.
service::ColumnSets knownColumns() {
    std::string path = fuzz::scratchFolder("dump") + "/schema.db";
    auto opened = db::Database::Open(path);
    if (!opened) violated("open schema database", opened.error().message());
    if (auto s = db::Migrate(**opened); !s) violated("migrate", s.error().message());
    service::ColumnSets out;
    // These are the tables a dump may fill. An accepted statement for a table missing from this
    // list is reported as a violation, so a newly importable table has to be added here.
    for (const char* table : {"projects", "audio_files", "generated_audio"}) {
        auto rows = (*opened)->query("SELECT name FROM pragma_table_info(?)", {table});
        if (!rows || rows->empty()) violated("table columns", table);
        for (const auto& r : *rows) out[table].insert(r.text(0).value_or(""));
    }
    return out;
}

// NULL stays a bare word while an empty text becomes '', so the two remain distinct when the
// written form is read back.
std::string quoted(const std::optional<std::string>& v) {
    return v ? "'" + service::escape(*v) + "'" : std::string("NULL");
}

// Writes each value as a quoted text whatever its spelling was in the input: a value held as
// -1.5e-3 goes out as '-1.5e-3'. The order of columns and statements is kept, as the comparison
// further down goes by position.
std::string exportForm(const std::vector<service::InsertStatement>& statements) {
    std::string out;
    for (const auto& st : statements) {
        std::vector<std::string> values;
        for (const auto& v : st.values) values.push_back(quoted(v));
        out += fmt::format("INSERT INTO {} ({}) VALUES ({});\n", st.table, fmt::join(st.columns, ","),
                           fmt::join(values, ","));
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string p = kProject;
    const std::string project = "INSERT INTO projects (id,name,path,description,created_at,updated_at) VALUES ('" + p +
                                "','Voices','/data/projects/" + p + "',NULL,'2025-03-01 10:20:30','2025-03-01 10:20:30');\n";
    // The file name holds a doubled quote and a semicolon, so a reader that cuts at each semicolon
    // would split this one statement in two.
    const std::string audio = "INSERT INTO audio_files (id,project_id,filename,path,duration,sample_rate,channels,"
                              "created_at) VALUES ('a1','" + p + "','it''s; here.wav','/data/projects/" + p +
                              "/audio/a1.wav','2.5','16000','1','2025-03-01 10:20:31');\n";
    // Here a whole DROP TABLE statement, with its line break, stands inside a text literal and is
    // plain data.
    const std::string generated = "INSERT INTO generated_audio (id,project_id,job_id,title,text_prompt,output_path,"
                                  "generation_type,model_used,created_at) VALUES ('g1','" + p +
                                  "','j1','T','say ''hi'';\nDROP TABLE projects;','/o.wav','clone',NULL,"
                                  "'2025-03-01 10:20:32');\n";
    // The seeds put well-formed dumps beside ones that bend a single rule, such as a repeated
    // column, a second project row, a SELECT in place of values or a text left open, so that
    // mutation starts close to the checks.
    fuzz::writeSeedsIfAsked({
        project,
        project + audio + generated,
        "insert   INTO projects(ID , Name,path) values ( '" + p + "' , 'n' , 'p' ) ;",
        project + "INSERT INTO audio_files (id,project_id,filename,path,duration) VALUES ('a','" + p +
            "','f','p',-1.5e-3);",
        project + "INSERT INTO jobs (id) VALUES ('x');",
        project + "INSERT INTO audio_files (id,project_id,project_id,filename,path) VALUES ('a','" + p + "','" + p +
            "','f','p');",
        project + "INSERT INTO audio_files (id,project_id,filename,path) VALUES ('a','other','f','p');",
        project + project,
        project + "DELETE FROM projects;",
        project + "INSERT INTO audio_files (id,project_id) SELECT id, id FROM projects;",
        "INSERT INTO projects (id,name,path) VALUES ('" + p + "','unterminated,'p');",
        "INSERT INTO projects (id,name) VALUES ('" + p + "');",
        project + "INSERT INTO audio_files (id,project_id,filename,path) VALUES ('a','" + p + "','f','p') --x",
    });
    gKnown = knownColumns();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view dump(reinterpret_cast<const char*>(data), size);
    // The splitter alone never yields an empty or untrimmed statement.
    for (const auto& s : service::splitStatements(dump)) {
        // Emptiness is tested first because front() and back() need at least one character. The
        // casts are needed because isspace is undefined for negative char values, which bytes from
        // 0x80 up can be.
        if (s.empty() || std::isspace(static_cast<unsigned char>(s.front())) ||
            std::isspace(static_cast<unsigned char>(s.back())))
            violated("split statement not trimmed", s);
    }
    auto accepted = service::acceptDump(dump, kProject, gKnown);
    if (!accepted) {
        // A refusal is an ordinary result for arbitrary text; its wording is checked so that an
        // error of another kind does not pass for one.
        if (!accepted.error().message().starts_with("statement refused: "))
            violated("refusal text", accepted.error().message());
        return 0;
    }
    int projectRows = 0;
    for (const auto& st : *accepted) {
        auto table = gKnown.find(st.table);
        if (table == gKnown.end()) violated("unknown table accepted", st.table);
        // Has to hold before the loop below, which reads the values by the position of their
        // column.
        if (st.columns.size() != st.values.size()) violated("column and value counts differ", st.text);
        std::set<std::string> seen;
        for (const auto& c : st.columns) {
            if (!table->second.contains(c)) violated("unknown column accepted", st.table + "." + c);
            if (!seen.insert(c).second) violated("column given twice", st.table + "." + c);
        }
        const std::string owner = st.table == "projects" ? "id" : "project_id";
        // Starts as false, so a row that leaves out the owner column, or holds NULL in it, is
        // reported just like one that names another project.
        bool owned = false;
        for (size_t i = 0; i < st.columns.size(); ++i)
            if (st.columns[i] == owner) owned = st.values[i] && *st.values[i] == kProject;
        if (!owned) violated("row of another project accepted", st.text);
        projectRows += st.table == "projects";
    }
    // Zero is a violation as well, so accepting an empty dump would be reported.
    if (projectRows != 1) violated("project rows", std::to_string(projectRows));

    auto again = service::acceptDump(exportForm(*accepted), kProject, gKnown);
    if (!again) violated("export form refused", again.error().message() + "\n" + exportForm(*accepted));
    // Compared before the loop, which uses one index for both lists.
    if (again->size() != accepted->size()) violated("export form statement count", exportForm(*accepted));
    for (size_t i = 0; i < again->size(); ++i) {
        const auto &a = (*accepted)[i], &b = (*again)[i];
        // The statements' text is left out of the comparison, since the spelling may change:
        // "insert   INTO projects(ID , Name" comes back in the export's own form. What has to
        // match is the table, the columns in order and the values.
        if (a.table != b.table || a.columns != b.columns || a.values != b.values)
            violated("export form reads back differently", a.text + "\n" + b.text);
    }
    return 0;
}
