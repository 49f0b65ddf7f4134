"""Whisper's language codes and their English names. faster-whisper accepts only the codes, so a
request's "English", "en-US" or "pt_BR" is turned into its code here."""

_TABLE = """
af afrikaans|am amharic|ar arabic|as assamese|az azerbaijani|ba bashkir|be belarusian|bg bulgarian|
bn bengali|bo tibetan|br breton|bs bosnian|ca catalan valencian|cs czech|cy welsh|da danish|de german|
el greek|en english|es spanish castilian|et estonian|eu basque|fa persian farsi|fi finnish|fo faroese|
fr french|gl galician|gu gujarati|ha hausa|haw hawaiian|he hebrew|hi hindi|hr croatian|ht haitian_creole haitian|
hu hungarian|hy armenian|id indonesian|is icelandic|it italian|ja japanese|jw javanese|ka georgian|
kk kazakh|km khmer|kn kannada|ko korean|la latin|lb luxembourgish letzeburgesch|ln lingala|lo lao|
lt lithuanian|lv latvian|mg malagasy|mi maori|mk macedonian|ml malayalam|mn mongolian|mr marathi|
ms malay|mt maltese|my burmese myanmar|ne nepali|nl dutch flemish|nn nynorsk|no norwegian|oc occitan|
pa punjabi panjabi|pl polish|ps pashto pushto|pt portuguese|ro romanian moldavian moldovan|ru russian|
sa sanskrit|sd sindhi|si sinhala sinhalese|sk slovak|sl slovenian|sn shona|so somali|sq albanian|
sr serbian|su sundanese|sv swedish|sw swahili|ta tamil|te telugu|tg tajik|th thai|tk turkmen|
tl tagalog|tr turkish|tt tatar|uk ukrainian|ur urdu|uz uzbek|vi vietnamese|yi yiddish|yo yoruba|
zh chinese mandarin|yue cantonese
"""

CODES = []
_BY_NAME = {}
for _entry in _TABLE.replace("\n", "").split("|"):
    _code, *_names = _entry.split()
    CODES.append(_code)
    for _name in _names:
        _BY_NAME[_name] = _code
# Other codes people write for the same languages.
_BY_NAME.update({"iw": "he", "jv": "jw", "nb": "no", "fil": "tl", "cmn": "zh"})


class UnknownLanguage(ValueError):
    pass


def whisper_code(value):
    """None for an empty or "auto" language (Whisper detects it); else the Whisper code of a code,
    a regional form ("en-US", "pt_BR") or an English name ("English"). UnknownLanguage otherwise."""
    v = (value or "").strip().lower().replace("_", "-")
    if v in ("", "auto"):
        return None
    if v in CODES:
        return v
    name = v.replace("-", "_").replace(" ", "_")
    if name in _BY_NAME:
        return _BY_NAME[name]
    base = v.split("-", 1)[0]
    base = _BY_NAME.get(base, base)
    if base in CODES:
        return base
    raise UnknownLanguage(f"unsupported language {value!r}: give a language code such as en, de or zh, "
                          f"or a language name such as English")
