"""The scrubbing table applied with Python's re: the reference our scrubber is
compared against (tests/libs/util/test_scrub_property.py, bench/bench_scrub.sh)."""
import re

_MONTH = (r"jan\.?|january|feb\.?|february|mar\.?|march|apr\.?|april|may|jun\.?|june|"
          r"jul\.?|july|aug\.?|august|sep\.?|september|oct\.?|october|nov\.?|november|"
          r"dec\.?|december")
_DAY = r"(?<!\:)(?<!\:\d)[0-3]?\d(?:st|nd|rd|th)?"
_DATE = ("(?:" + _DAY + r"\s+(?:of\s+)?(?:" + _MONTH + r")|(?:" + _MONTH + r")\s+" + _DAY +
         r")(?:\,)?\s*(?:\d{4})?|[0-3]?\d[-\./][0-3]?\d[-\./]\d{2,4}")

TLDS = """international construction contractors enterprises photography immobilien
management technology directory education equipment institute marketing solutions builders
clothing computer democrat diamonds graphics holdings lighting plumbing training ventures
academy careers company domains florist gallery guitars holiday kitchen recipes shiksha singles
support systems agency berlin camera center coffee estate kaufen luxury monash museum photos
repair social tattoo travel viajes voyage build cheap codes dance email glass house ninja photo
shoes solar today aero arpa asia bike buzz camp club coop farm gift guru info jobs kiwi land limo
link menu mobi moda name pics pink post rich ruhr sexy tips wang wien zone biz cab cat ceo com
edu gov int mil net onl org pro red tel uno xxx ac ad ae af ag ai al am an ao aq ar as at au aw
ax az ba bb bd be bf bg bh bi bj bm bn bo br bs bt bv bw by bz ca cc cd cf cg ch ci ck cl cm cn
co cr cu cv cw cx cy cz de dj dk dm do dz ec ee eg er es et eu fi fj fk fm fo fr ga gb gd ge gf
gg gh gi gl gm gn gp gq gr gs gt gu gw gy hk hm hn hr ht hu id ie il im in io iq ir is it je jm
jo jp ke kg kh ki km kn kp kr kw ky kz la lb lc li lk lr ls lt lu lv ly ma mc md me mg mh mk ml
mm mn mo mp mq mr ms mt mu mv mw mx my mz na nc ne nf ng ni nl no np nr nu nz om pa pe pf pg ph
pk pl pm pn pr ps pt pw py qa re ro rs ru rw sa sb sc sd se sg sh si sj sk sl sm sn so sr st su
sv sx sy sz tc td tf tg th tj tk tl tm tn to tp tr tt tv tw tz ua ug uk us uy uz va vc ve vg vi
vn vu wf ws ye yt za zm zw""".split()

_OCTET = r"(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)"

PATTERNS = [
    ("win_absolute_filepath", "<FILEPATH>",
     re.compile(r"^(?:[a-zA-Z]\:|\\\\[\w\.]+\\[\w.$]+)\\(?:[\w]+\\)*\w([\w.])+", re.I)),
    ("unix_absolute_filepath", "<FILEPATH>",
     re.compile(r"^\/(?:[\/\w]+\/)*\w([\w.])+", re.I)),
    ("dates", "<DATE>", re.compile(_DATE, re.I)),
    ("times", "<TIME>", re.compile(r"\d{1,2}:\d{2} ?(?:[ap]\.?m\.?)?|\d[ap]\.?m\.?", re.I)),
    ("phones", "<PHONE>", re.compile(
        r"((?:(?<![\d-])(?:\+?\d{1,3}[-.\s*]?)?(?:\(?\d{3}\)?[-.\s*]?)?\d{3}[-.\s*]?\d{4}(?![\d-]))"
        r"|(?:(?<![\d-])(?:(?:\(\+?\d{2}\))|(?:\+?\d{2}))\s*\d{2}\s*\d{3}\s*\d{4}(?![\d-])))")),
    ("phones_with_exts", "<PHONE_WITH_EXT>", re.compile(
        r"((?:(?:\+?1\s*(?:[.-]\s*)?)?(?:\(\s*(?:[2-9]1[02-9]|[2-9][02-8]1|[2-9][02-8][02-9])\s*\)"
        r"|(?:[2-9]1[02-9]|[2-9][02-8]1|[2-9][02-8][02-9]))\s*(?:[.-]\s*)?)?"
        r"(?:[2-9]1[02-9]|[2-9][02-9]1|[2-9][02-9]{2})\s*(?:[.-]\s*)?(?:[0-9]{4})"
        r"(?:\s*(?:#|x\.?|ext\.?|extension)\s*(?:\d+)?))", re.I)),
    ("links", "<LINK>", re.compile(
        r"(?i)((?:https?://|www\d{0,3}[.])?[a-z0-9.\-]+[.](?:"
        + "|".join("(?:" + t + ")" for t in TLDS)
        + r")(?:/[^\s()<>]+[^\s`!()\[\]{};:'\".,<>?\xab\xbb\u201c\u201d\u2018\u2019])?)",
        re.I)),
    ("emails", "<EMAIL>", re.compile(
        r"([a-z0-9!#$%&'*+\/=?^_`{|.}~-]+@(?:[a-z0-9](?:[a-z0-9-]*[a-z0-9])?\.)+"
        r"[a-z0-9](?:[a-z0-9-]*[a-z0-9])?)", re.I)),
    ("ips", "<IP>", re.compile(r"\.".join([_OCTET] * 4), re.I)),
    ("ipv6s", "<IPV6>", re.compile(
        r"\s*(?!.*::.*::)(?:(?!:)|:(?=:))(?:[0-9a-f]{0,4}(?:(?<=::)|(?<!::):)){6}"
        r"(?:[0-9a-f]{0,4}(?:(?<=::)|(?<!::):)[0-9a-f]{0,4}(?:(?<=::)|(?<!:)|(?<=:)(?<!::):)"
        r"|(?:25[0-4]|2[0-4]\d|1\d\d|[1-9]?\d)(?:\.(?:25[0-4]|2[0-4]\d|1\d\d|[1-9]?\d)){3})\s*",
        re.I | re.X | re.S)),
    ("prices", "<PRICE>", re.compile(r"[$]\s?[+-]?[0-9]{1,3}(?:(?:,?[0-9]{3}))*(?:\.[0-9]{1,2})?")),
    ("hex_colors", "<HEX_COLOR>", re.compile(r"(#(?:[0-9a-fA-F]{8})|#(?:[0-9a-fA-F]{3}){1,2})\b")),
    ("credit_cards", "<CREDIT_CARD>", re.compile(r"((?:(?:\d{4}[- ]?){3}\d{4}|\d{15,16}))(?![\d])")),
    ("btc_addresses", "<BTC_ADDRESS>", re.compile(
        r"(?<![a-km-zA-HJ-NP-Z0-9])[13][a-km-zA-HJ-NP-Z0-9]{26,33}(?![a-km-zA-HJ-NP-Z0-9])")),
    ("street_addresses", "<STREET_ADDRESS>", re.compile(
        r"\d{1,4} [\w\s]{1,20}(?:street|st|avenue|ave|road|rd|highway|hwy|square|sq|trail|trl|"
        r"drive|dr|court|ct|park|parkway|pkwy|circle|cir|boulevard|blvd)\W?(?=\s|$)", re.I)),
    ("zip_codes", "<ZIP_CODE>", re.compile(r"\b\d{5}(?:[-\s]\d{4})?\b")),
    ("po_boxes", "<PO_BOX>", re.compile(r"P\.? ?O\.? Box \d+", re.I)),
    ("ssn_number", "<SSN>", re.compile(
        r"(?!000|666|333)0*(?:[0-6][0-9][0-9]|[0-7][0-6][0-9]|[0-7][0-7][0-2])[- ](?!00)[0-9]{2}[- ]"
        r"(?!0000)[0-9]{4}")),
]

assert len(TLDS) == 365, len(TLDS)


def clean_pii_from_str(text: str) -> str:
    for _key, placeholder, regex in PATTERNS:
        text = regex.sub(placeholder, text)
    return text
