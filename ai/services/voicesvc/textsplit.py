"""Splits text into sentence-sized chunks so that progress can be reported per chunk."""

import re

_SENTENCE_END = re.compile(r"(?<=[.!?;。！？；])\s+|(?<=[。！？；])")
_CLAUSE_END = re.compile(r"(?<=[,:，、：])\s*")


def _split_long(piece, limit):
    if len(piece) <= limit:
        return [piece]
    out, current = [], ""
    parts = [p for p in _CLAUSE_END.split(piece) if p]
    words = []
    for p in parts:
        words.extend(p.split(" ") if len(p) > limit else [p])
    for w in words:
        while len(w) > limit:  # a run without spaces (CJK text, say): cut it hard
            if current:
                out.append(current)
                current = ""
            out.append(w[:limit])
            w = w[limit:]
        joined = (current + " " + w).strip() if current else w
        if len(joined) > limit and current:
            out.append(current)
            current = w
        else:
            current = joined
    if current:
        out.append(current)
    return out


def chunks(text, limit=240):
    """Sentences, with overlong ones cut at clauses, then words, each at most `limit` chars."""
    text = re.sub(r"\s+", " ", text).strip()
    out = []
    for sentence in _SENTENCE_END.split(text):
        sentence = sentence.strip()
        if sentence:
            out.extend(c.strip() for c in _split_long(sentence, limit) if c.strip())
    return out
