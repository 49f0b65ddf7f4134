/*
 * Turns a text with bracket markup into an ordered plan of speech chunks and pauses, and checks
 * the limits and settings of a speech request. planSpeech finds markup through styleAt and pauseAt
 * and hands each stretch between marks to splitText. That cuts by sentence, clause, word and at
 * last character, and a Packer joins the parts again up to the limit. withoutPauses builds on the
 * same plan and markupAt on the same two readers, so they agree with planSpeech on what is markup.
 * Limits on chunks count code points, while positions and markup lengths are bytes.
 */
#include "speech/speech_text.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <span>

namespace orvane::speech {

namespace {

// Bytes of the form 10xxxxxx continue a UTF-8 character; any other byte starts one.
bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// ASCII white space only, whatever the locale, so bytes of a multi-byte character are never taken
// for blanks.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Punctuation that ends a sentence when white space follows it.
bool endsSentence(char c) { return c == '.' || c == '!' || c == '?' || c == ';'; }
bool endsClause(char c) { return c == ',' || c == ':' || c == ';'; }
// Marks that may close a sentence after its punctuation: a quote or a bracket.
bool closesSentence(char c) { return c == '"' || c == '\'' || c == ')' || c == ']'; }

// CJK sentence and clause marks, which need no space after them.
constexpr std::string_view kWideSentenceEnds[] = {"\u3002", "\uff01", "\uff1f", "\uff1b", "\u2026"};
constexpr std::string_view kWideClauseEnds[] = {"\uff0c", "\u3001", "\uff1a"};

// Returns the mark's length in bytes, so that the caller can step past it, or 0 when none of the
// marks starts at i.
std::size_t wideMarkAt(std::string_view text, std::size_t i, std::span<const std::string_view> marks) {
    for (auto m : marks)
        if (text.substr(i, m.size()) == m) return m.size();
    return 0;
}

// Runs of white space as one blank, no blank at either end.
std::string normalised(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool blank = false;
    for (char c : text) {
        if (isSpace(c)) {
            // The blank is only noted here and written before the next visible character, so
            // trailing white space is never written; leading white space is not even noted.
            blank = !out.empty();
            continue;
        }
        if (blank) out.push_back(' ');
        blank = false;
        out.push_back(c);
    }
    return out;
}

// Splits text after each boundary: a mark of `narrow` followed by white space (or, for
// sentences, a line break anywhere), or a wide mark. Pieces are normalised; blank ones dropped.
std::vector<std::string> cutAt(std::string_view text, bool (*narrow)(char), std::span<const std::string_view> wide,
                               bool lineBreaks) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // start moves on even when the piece was blank and dropped, so no text is handed out twice.
    auto emit = [&](std::size_t end) {
        auto piece = normalised(text.substr(start, end - start));
        if (!piece.empty()) out.push_back(std::move(piece));
        start = end;
    };
    for (std::size_t i = 0; i < text.size();) {
        if (lineBreaks && text[i] == '\n') {
            emit(i + 1);
            ++i;
            continue;
        }
        if (narrow(text[i])) {
            // Closing quotes and brackets stay with the sentence they end: in "(Stop!) Go" the cut
            // falls after the bracket.
            std::size_t j = i + 1;
            while (j < text.size() && closesSentence(text[j])) ++j;
            // Without white space or the end of the text there is no cut, so "3.14" stays whole,
            // and "..." is cut only after its last dot.
            if (j == text.size() || isSpace(text[j])) {
                emit(j);
                // The white space goes to the next piece, where normalised removes it.
                i = j;
                continue;
            }
        }
        if (auto n = wideMarkAt(text, i, wide)) {
            emit(i + n);
            i += n;
            continue;
        }
        ++i;
    }
    emit(text.size());
    return out;
}

// Looks for ' ' alone, which is enough because the clauses it gets have been through normalised.
std::vector<std::string> wordsOf(std::string_view text) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i] == ' ') ++i;
        std::size_t j = i;
        while (j < text.size() && text[j] != ' ') ++j;
        if (j > i) out.emplace_back(text.substr(i, j - i));
        i = j;
    }
    return out;
}

// Pieces of at most maxChars characters, cut at character boundaries.
std::vector<std::string> hardCut(std::string_view word, std::size_t maxChars) {
    // Needs maxChars of at least 1, which splitText sees to. With 3, "abcdefg" gives "abc", "def"
    // and "g".
    std::vector<std::string> out;
    std::size_t start = 0, chars = 0;
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (isContinuation(static_cast<unsigned char>(word[i]))) continue;
        // Checked only at the first byte of a character, so a cut never falls inside one.
        if (chars == maxChars) {
            out.emplace_back(word.substr(start, i - start));
            start = i;
            chars = 0;
        }
        ++chars;
    }
    if (start < word.size()) out.emplace_back(word.substr(start));
    return out;
}

// Fills chunks greedily with units, a blank between two units of one chunk.
class Packer {
public:
    explicit Packer(std::size_t maxChars) : max_(maxChars) {}
    // Expects a unit of at most max_ characters: a longer one is not cut here but becomes a chunk
    // of its own.
    void add(const std::string& unit) {
        std::size_t n = countChars(unit);
        // The 1 is the joining blank. With a limit of 10, "Hello." and "Hi." fit (6 + 1 + 3), but
        // "Hello." and "Yes." do not (6 + 1 + 4).
        if (!current_.empty() && currentChars_ + 1 + n <= max_) {
            current_ += ' ';
            current_ += unit;
            currentChars_ += 1 + n;
            return;
        }
        flush();
        current_ = unit;
        currentChars_ = n;
    }
    // Hands over the stored chunks, so the Packer is used up afterwards.
    std::vector<std::string> finish() {
        flush();
        return std::move(chunks_);
    }

private:
    void flush() {
        // Skipping an empty chunk lets add flush before the first unit and lets blank text yield
        // no chunks.
        if (!current_.empty()) chunks_.push_back(std::move(current_));
        current_.clear();
        currentChars_ = 0;
    }
    std::size_t max_;
    std::string current_;
    std::size_t currentChars_ = 0;
    std::vector<std::string> chunks_;
};

// Only a is folded, so the second argument must already be in lower case. A piece cut short by the
// end of the text fails on its length.
bool equalsFold(std::string_view a, std::string_view lower) {
    if (a.size() != lower.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != lower[i]) return false;
    return true;
}

struct PauseMarkup {
    std::size_t length = 0;  // bytes of the markup, 0 when there is none at the position
    double seconds = 0;
    // The digits as written, so that a warning can quote them unchanged.
    std::string number;
};

// "[pause N]" or "[pause Ns]" at text[i] == '['; blanks may surround the parts.
PauseMarkup pauseAt(std::string_view text, std::size_t i) {
    // The caller has checked that text[i] is '['. Any early return of an empty result means that
    // the bracket is ordinary text.
    std::size_t j = i + 1;
    auto skipBlanks = [&] {
        while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
    };
    skipBlanks();
    if (!equalsFold(text.substr(j, 5), "pause")) return {};
    j += 5;
    std::size_t beforeBlank = j;
    skipBlanks();
    // At least one blank must follow the word, so "[pause2]" is text.
    if (j == beforeBlank) return {};
    std::size_t numStart = j;
    while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
    if (j < text.size() && text[j] == '.') {
        ++j;
        while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
    }
    std::string number(text.substr(numStart, j - numStart));
    // Digits may be missing on one side of the point, as in ".5", but not on both.
    if (number.empty() || number == ".") return {};
    skipBlanks();
    if (j < text.size() && (text[j] == 's' || text[j] == 'S')) ++j;
    skipBlanks();
    if (j >= text.size() || text[j] != ']') return {};
    double seconds = 0;
    auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), seconds);
    if (ec != std::errc()) return {};
    // The length takes in both brackets: for "[pause 2s]" at 0, j is 9 and the length 10. Whether
    // the seconds are in range is left to planSpeech.
    return {j + 1 - i, seconds, number};
}

// A style's start "[style: name]" (its name trimmed, 1 to 100 bytes without a bracket) or its
// end "[/style]".
struct StyleMarkup {
    std::size_t length = 0;
    bool end = false;
    std::string name;
};

// In bytes, unlike the chunk limits, so a name in a non-Latin script reaches it with fewer
// characters.
constexpr std::size_t kMaxStyleName = 100;

StyleMarkup styleAt(std::string_view text, std::size_t i) {
    // The end mark allows no blanks inside, though its letters may be in either case.
    if (equalsFold(text.substr(i, 8), "[/style]")) return {8, true, {}};
    if (!equalsFold(text.substr(i, 6), "[style")) return {};
    std::size_t j = i + 6;
    while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
    if (j >= text.size() || text[j] != ':') return {};
    auto close = text.find(']', j);
    if (close == std::string_view::npos) return {};
    // The text between colon and bracket: in "[style: soft]" j is 6 and close 12, which gives "
    // soft", trimmed to "soft" below.
    auto name = text.substr(j + 1, close - j - 1);
    while (!name.empty() && isSpace(name.front())) name.remove_prefix(1);
    while (!name.empty() && isSpace(name.back())) name.remove_suffix(1);
    // Refusing '[' and line breaks keeps an unclosed style from swallowing the text up to some
    // later bracket, such as that of a pause.
    if (name.empty() || name.size() > kMaxStyleName || name.find('[') != std::string_view::npos ||
        name.find('\n') != std::string_view::npos)
        return {};
    return {close + 1 - i, false, std::string(name)};
}

}  // namespace

std::size_t markupAt(std::string_view text, std::size_t i) {
    if (i >= text.size() || text[i] != '[') return 0;
    // A pause outside the allowed range has a length too, so it counts as markup here even though
    // planSpeech speaks it.
    if (auto p = pauseAt(text, i); p.length) return p.length;
    return styleAt(text, i).length;
}

std::size_t countChars(std::string_view text) {
    std::size_t n = 0;
    // Counts the bytes that start a character: a two-byte letter adds 1.
    for (unsigned char c : text) n += !isContinuation(c);
    return n;
}

std::vector<std::string> splitText(std::string_view text, std::size_t maxChars) {
    // With 0 hardCut could never put a character into a piece.
    if (maxChars == 0) maxChars = 1;
    Packer packer(maxChars);
    // One Packer serves all levels, so the last clause of a long sentence may share a chunk with
    // the sentence after it.
    for (const auto& sentence : cutAt(text, endsSentence, kWideSentenceEnds, true)) {
        if (countChars(sentence) <= maxChars) {
            packer.add(sentence);
            continue;
        }
        for (const auto& clause : cutAt(sentence, endsClause, kWideClauseEnds, false)) {
            if (countChars(clause) <= maxChars) {
                packer.add(clause);
                continue;
            }
            for (const auto& word : wordsOf(clause)) {
                if (countChars(word) <= maxChars) {
                    packer.add(word);
                    continue;
                }
                // Each piece but the last has exactly maxChars characters, so the Packer has no
                // room to join two of them and no blank lands inside the word. The last one may be
                // joined by the words that follow.
                for (const auto& piece : hardCut(word, maxChars)) packer.add(piece);
            }
        }
    }
    return packer.finish();
}

SpeechPlan planSpeech(std::string_view text, std::size_t maxChars) {
    SpeechPlan plan;
    std::string segment;  // text since the last pause or style change
    // Holds until the next style mark, so speech after a pause goes on in the same style.
    std::string style;
    bool sawPause = false;
    auto flushSegment = [&] {
        for (auto& chunk : splitText(segment, maxChars)) {
            // The characters must be counted before the chunk is moved into the plan.
            plan.speechChars += countChars(chunk);
            ++plan.speechChunks;
            plan.pieces.push_back({std::move(chunk), 0, style});
        }
        segment.clear();
    };
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == '[') {
            if (auto m = styleAt(text, i); m.length) {
                flushSegment();
                // The end mark carries an empty name, so this also returns to no style.
                style = m.name;
                plan.styled = true;
                i += m.length;
                continue;
            }
            if (auto m = pauseAt(text, i); m.length) {
                // The tolerance admits values at the limits despite rounding.
                if (m.seconds >= kPauseMin - 1e-9 && m.seconds <= kPauseMax + 1e-9) {
                    flushSegment();
                    plan.pieces.push_back({"", m.seconds, {}});
                    sawPause = true;
                } else {
                    plan.warnings.push_back(
                        fmt::format("Pause of {} s is outside {} to {} seconds and is spoken as written", m.number,
                                    kPauseMin, kPauseMax));
                    // The whole markup is added at once, so the spoken text keeps it unchanged.
                    segment.append(text.substr(i, m.length));
                }
                i += m.length;
                continue;
            }
        }
        // Copying byte by byte is sound in UTF-8, where '[' never occurs inside a longer
        // character. A bracket that opens no markup also ends up here.
        segment.push_back(text[i]);
        ++i;
    }
    // With neither pause nor style nothing has been flushed, so segment is still the whole text.
    // This path keeps its line breaks and repeated blanks, which splitText would reduce to single
    // blanks.
    if (!sawPause && !plan.styled && countChars(segment) <= maxChars) {
        // Fits one request: sent exactly as written, as it always was.
        if (normalised(segment).empty()) return plan;
        plan.speechChars = countChars(segment);
        plan.speechChunks = 1;
        plan.pieces.push_back({std::string(segment), 0, {}});
        return plan;
    }
    flushSegment();
    return plan;
}

Status checkSpeechText(std::string_view text) {
    // The count includes markup, since the text is checked before any is taken out.
    if (auto n = countChars(text); n > kMaxSpeechChars)
        return failf("text too long: {} characters (at most {})", n, kMaxSpeechChars);
    return {};
}

Result<double> speedSetting(const nlohmann::json& settings) {
    // Settings that are no object count as having no speed, and a null speed counts as absent.
    if (!settings.is_object()) return 1.0;
    auto it = settings.find("speed");
    if (it == settings.end() || it->is_null()) return 1.0;
    if (!it->is_number()) return fail("speed must be between 0.5 and 2");
    double speed = it->get<double>();
    // Written as a negated range so that NaN, which fails every comparison, is refused as well.
    if (!(speed >= kSpeedMin && speed <= kSpeedMax)) return fail("speed must be between 0.5 and 2");
    return speed;
}

Status checkSpeechRequest(std::string_view text, const nlohmann::json& settings) {
    TRY(checkSpeechText(text));
    // Only whether the speed is acceptable matters here; its value is not passed on.
    TRY(speedSetting(settings));
    return {};
}

Result<int> parseChunkChars(const std::string& value) {
    int n = 0;
    auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    // The number must fill the whole string, which is not trimmed: " 600" and "600 " are refused.
    if (ec != std::errc() || ptr != value.data() + value.size() || n < kChunkCharsMin || n > kChunkCharsMax)
        return failf("tts_chunk_chars must be a whole number from {} to {}", kChunkCharsMin, kChunkCharsMax);
    return n;
}

std::string atempoChain(double speed) {
    // The negated comparison also catches NaN; a speed that is not positive gives no filter, as 1
    // does.
    if (!(speed > 0) || std::abs(speed - 1.0) < 1e-9) return "";
    std::string out;
    auto stage = [&](double f) {
        if (!out.empty()) out += ',';
        out += fmt::format("atempo={}", f);
    };
    // Takes out full stages until the rest fits one: 5 gives "atempo=2,atempo=2,atempo=1.25", and
    // 0.2 gives "atempo=0.5,atempo=0.5,atempo=0.8" through the loop below. The product of the
    // stages is the speed asked for.
    while (speed > kSpeedMax + 1e-9) {
        stage(kSpeedMax);
        speed /= kSpeedMax;
    }
    while (speed < kSpeedMin - 1e-9) {
        stage(kSpeedMin);
        speed /= kSpeedMin;
    }
    if (std::abs(speed - 1.0) > 1e-9) stage(speed);
    return out;
}

std::string withoutPauses(const std::string& text) {
    // With no limit in effect, each stretch between marks comes back as one piece.
    auto plan = planSpeech(text, std::numeric_limits<std::size_t>::max());
    // Only a pause that planSpeech accepted counts, so a text whose pauses are all out of range is
    // returned with its white space untouched.
    if (std::ranges::none_of(plan.pieces, [](const auto& p) { return p.isPause(); })) return text;
    std::string out;
    for (const auto& piece : plan.pieces) {
        // Past this check the piece has text, which front() below relies on.
        if (piece.isPause()) continue;
        // "Wait [pause 1s]." reads "Wait.", not "Wait .".
        bool closes = std::string_view(".,;:!?)").find(piece.text.front()) != std::string_view::npos;
        if (!out.empty() && !closes) out += ' ';
        out += piece.text;
    }
    return out;
}

}  // namespace orvane::speech
