"""A strict reader of Prometheus's text exposition format (version 0.0.4),
for checking what zarv prints and what node_exporter serves.

parse() raises ExpositionError at the first line that breaks the format:
a malformed sample, a label value with an escape the format does not know,
a value that is not a number, a TYPE after its family's samples, a family
whose samples are split, the same series twice.
"""

import re

NAME = re.compile(r"[a-zA-Z_:][a-zA-Z0-9_:]*")
LABEL_NAME = re.compile(r"[a-zA-Z_][a-zA-Z0-9_]*")
TYPES = {"counter", "gauge", "histogram", "summary", "untyped"}
SUFFIXES = {"histogram": ("_bucket", "_sum", "_count"), "summary": ("_sum", "_count")}
ESCAPES = {"\\": "\\", '"': '"', "n": "\n"}


class ExpositionError(ValueError):
    pass


class Family:
    def __init__(self, name):
        self.name = name
        self.help = None
        self.type = None
        self.samples = []  # (sample name, labels dict, value)

    def values(self, **labels):
        """The values of the samples whose labels include these."""
        return [value for _, have, value in self.samples if all(have.get(k) == v for k, v in labels.items())]

    def by(self, label):
        """{label value: sample value}, for a label that tells the samples apart."""
        found = {}
        for _, labels, value in self.samples:
            if labels[label] in found:
                raise ExpositionError(f"{self.name}: two samples with {label}={labels[label]!r}")
            found[labels[label]] = value
        return found


def parse_labels(text, pos, line_number):
    """The labels between the braces that open at text[pos]; the dict and
    the position after the closing brace."""
    labels = {}
    pos += 1
    while True:
        if text.startswith("}", pos):
            return labels, pos + 1
        match = LABEL_NAME.match(text, pos)
        if not match or not text.startswith('="', match.end()):
            raise ExpositionError(f"line {line_number}: bad label at column {pos}")
        name = match.group()
        pos = match.end() + 2
        value = []
        while True:
            if pos >= len(text):
                raise ExpositionError(f"line {line_number}: unterminated label value")
            c = text[pos]
            if c == '"':
                pos += 1
                break
            if c == "\\":
                escaped = text[pos + 1:pos + 2]
                if escaped not in ESCAPES:
                    raise ExpositionError(f"line {line_number}: unknown escape \\{escaped}")
                value.append(ESCAPES[escaped])
                pos += 2
                continue
            value.append(c)
            pos += 1
        if name in labels:
            raise ExpositionError(f"line {line_number}: label {name} twice")
        labels[name] = "".join(value)
        if text.startswith(",", pos):
            pos += 1
        elif not text.startswith("}", pos):
            raise ExpositionError(f"line {line_number}: expected , or }} after label {name}")


def parse_value(text, line_number):
    if text in ("NaN", "+Inf", "-Inf"):
        return float(text.replace("Inf", "inf"))
    if not re.fullmatch(r"[-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?", text):
        raise ExpositionError(f"line {line_number}: value {text!r} is not a number")
    value = float(text)
    return int(value) if value.is_integer() and re.fullmatch(r"[-+]?\d+", text) else value


def family_of(sample_name, families):
    if sample_name in families:
        return families[sample_name]
    for family in families.values():
        for suffix in SUFFIXES.get(family.type, ()):
            if sample_name == family.name + suffix:
                return family
    return None


def parse(data):
    """{family name: Family} from bytes or text; every line checked."""
    text = data.decode("utf-8") if isinstance(data, bytes) else data  # invalid UTF-8 raises
    if text and not text.endswith("\n"):
        raise ExpositionError("the last line has no line feed")
    families = {}
    finished = set()  # families whose samples were followed by another family's
    current = None
    series = set()
    for number, line in enumerate(text.split("\n")[:-1], 1):
        if not line.strip():
            continue
        if line.startswith("#"):
            parts = line.split(None, 3)
            if len(parts) >= 3 and parts[1] in ("HELP", "TYPE"):
                name = parts[2]
                if not NAME.fullmatch(name):
                    raise ExpositionError(f"line {number}: bad metric name {name!r}")
                if current is not None and current.name != name:
                    finished.add(current.name)
                    current = None
                family = families.setdefault(name, Family(name))
                if family.samples or name in finished:
                    raise ExpositionError(f"line {number}: {parts[1]} of {name} after its samples")
                if parts[1] == "HELP":
                    if family.help is not None:
                        raise ExpositionError(f"line {number}: second HELP of {name}")
                    family.help = parts[3] if len(parts) > 3 else ""
                else:
                    if family.type is not None or len(parts) != 4 or parts[3] not in TYPES:
                        raise ExpositionError(f"line {number}: bad TYPE line {line!r}")
                    family.type = parts[3]
            continue
        match = NAME.match(line)
        if not match:
            raise ExpositionError(f"line {number}: no metric name in {line!r}")
        sample_name, pos = match.group(), match.end()
        labels = {}
        if line.startswith("{", pos):
            labels, pos = parse_labels(line, pos, number)
        rest = line[pos:]
        if not rest.startswith(" "):
            raise ExpositionError(f"line {number}: no space before the value in {line!r}")
        fields = rest.split(" ")[1:]
        if len(fields) not in (1, 2) or (len(fields) == 2 and not re.fullmatch(r"-?\d+", fields[1])):
            raise ExpositionError(f"line {number}: bad value or time stamp in {line!r}")
        value = parse_value(fields[0], number)
        family = family_of(sample_name, families) or families.setdefault(sample_name, Family(sample_name))
        if family.name in finished:
            raise ExpositionError(f"line {number}: the samples of {family.name} are not together")
        if current is not None and current is not family:
            finished.add(current.name)
        current = family
        key = (sample_name, tuple(sorted(labels.items())))
        if key in series:
            raise ExpositionError(f"line {number}: the series {key} twice")
        series.add(key)
        family.samples.append((sample_name, labels, value))
    return families
