"""A small painless interpreter for the Elasticsearch stand-in.

It runs the subset of painless that scripted-metric and bucket-selector scripts use:
typed or `def` declarations, Java's numeric promotion and integer wrap-around, maps,
lists, sets and arrays with Java's iteration orders, and the `doc`, `params`, `state`
and `states` variables.  Scripts are compiled once into Python closures; anything the
subset does not cover is refused with a compile error rather than run loosely.

Values: Java int is a Python int, long is `Long`, double a Python float, float `Float`,
boolean a bool, String a str, null None; HashMap/LinkedHashMap/TreeMap are `JMap`,
ArrayList is `JList`, the sets `JSet`, arrays `JArray`, date doc values `JDate`.
"""

import copy
import datetime
import decimal
import functools
import math
import struct

MAX_LOOP_COUNTER = 1000000


# ---------------------------------------------------------------------------
# Errors


class PainlessError(Exception):
    """A compile error (runtime False) or a Java exception raised while running."""

    def __init__(self, message, offset=0, runtime=False, java_type="illegal_argument_exception"):
        super().__init__(message)
        self.message = message
        self.offset = offset
        self.runtime = runtime
        self.java_type = java_type
        self.source = ""

    def body(self, source=None):
        source = self.source if source is None else source
        off = max(0, min(self.offset, len(source)))
        start = max(0, off - 25)
        end = min(len(source), off + 25)
        snippet = source[start:end]
        pointer = " " * (off - start) + "^---- HERE"
        out = {"type": "script_exception",
               "reason": "runtime error" if self.runtime else "compile error",
               "script_stack": [snippet, pointer], "script": source, "lang": "painless",
               "position": {"offset": off, "start": start, "end": end},
               "caused_by": {"type": self.java_type, "reason": self.message}}
        return out


def runtime_error(java_type, message, offset=0):
    return PainlessError(message, offset, runtime=True, java_type=java_type)


class _Break(Exception):
    pass


class _Continue(Exception):
    pass


class _Return(Exception):
    def __init__(self, value):
        self.value = value


# ---------------------------------------------------------------------------
# Value types


class Long(int):
    __slots__ = ()


class Float(float):
    __slots__ = ()


def to_float32(x):
    try:
        return struct.unpack("f", struct.pack("f", x))[0]
    except OverflowError:
        return math.copysign(math.inf, x)


def wrap32(v):
    v &= 0xFFFFFFFF
    return v - 0x100000000 if v >= 0x80000000 else v


def wrap64(v):
    v &= 0xFFFFFFFFFFFFFFFF
    return Long(v - 0x10000000000000000 if v >= 0x8000000000000000 else v)


@functools.lru_cache(maxsize=65536)
def _string_hash(s):
    h = 0
    data = s.encode("utf-16-be", "surrogatepass")
    for i in range(0, len(data), 2):
        h = (31 * h + ((data[i] << 8) | data[i + 1])) & 0xFFFFFFFF
    return h


def java_hash(k):
    t = type(k)
    if t is str:
        return _string_hash(k)
    if t is bool:
        return 1231 if k else 1237
    if t is int:
        return k & 0xFFFFFFFF
    if t is Long:
        u = k & 0xFFFFFFFFFFFFFFFF
        return (u ^ (u >> 32)) & 0xFFFFFFFF
    if t is float or t is Float:
        if t is Float:
            return struct.unpack(">I", struct.pack(">f", k))[0]
        if k != k:
            u = 0x7FF8000000000000
        else:
            u = struct.unpack(">Q", struct.pack(">d", k + 0.0 if k == 0 and math.copysign(1, k) > 0 else k))[0]
        return (u ^ (u >> 32)) & 0xFFFFFFFF
    if k is None:
        return 0
    if isinstance(k, JDate):
        return java_hash(Long(k.millis))
    return hash(k) & 0xFFFFFFFF


def _bucket_order(keys, n):
    cap = 16
    while n > cap * 0.75:
        cap *= 2
    mask = cap - 1

    def bucket(k):
        h = java_hash(k)
        return (h ^ (h >> 16)) & mask
    return sorted(keys, key=bucket)


def _tree_key(k):
    if isinstance(k, str):
        return (1, k.encode("utf-16-be", "surrogatepass"))
    if isinstance(k, bool):
        return (2, k)
    if isinstance(k, (int, float)):
        return (0, k)
    return (3, repr(k))


class JMap(dict):
    """A Java map: kind "hash" (HashMap order), "linked" (insertion) or "tree" (sorted)."""
    __slots__ = ("kind",)
    java_name = {"hash": "java.util.HashMap", "linked": "java.util.LinkedHashMap", "tree": "java.util.TreeMap"}

    def __init__(self, *args, kind="hash"):
        super().__init__(*args)
        self.kind = kind

    def jkeys(self):
        if self.kind == "linked":
            return list(dict.keys(self))
        if self.kind == "tree":
            return sorted(dict.keys(self), key=_tree_key)
        return _bucket_order(list(dict.keys(self)), len(self))

    def __deepcopy__(self, memo):
        out = JMap(kind=self.kind)
        memo[id(self)] = out
        for k, v in dict.items(self):
            out[k] = copy.deepcopy(v, memo)
        return out

    def __reduce__(self):
        return (JMap, (dict(self),), {"kind": self.kind})


class JSet(dict):
    """A Java set (keys of a dict); kinds as JMap."""
    __slots__ = ("kind",)
    java_name = {"hash": "java.util.HashSet", "linked": "java.util.LinkedHashSet", "tree": "java.util.TreeSet"}

    def __init__(self, items=(), kind="hash"):
        super().__init__()
        self.kind = kind
        for i in items:
            self[i] = True

    def jkeys(self):
        return JMap.jkeys(self)

    def __deepcopy__(self, memo):
        out = JSet(kind=self.kind)
        memo[id(self)] = out
        for k in dict.keys(self):
            out[copy.deepcopy(k, memo)] = True
        return out

    def __eq__(self, other):
        return isinstance(other, JSet) and dict.keys(self) == dict.keys(other)

    __hash__ = None


class JList(list):
    __slots__ = ()
    java_name = "java.util.ArrayList"


class JArray(list):
    """A fixed-length Java array; elem is its element type name."""
    __slots__ = ("elem",)

    def __init__(self, items=(), elem="def"):
        super().__init__(items)
        self.elem = elem

    def __deepcopy__(self, memo):
        return JArray([copy.deepcopy(v, memo) for v in self], self.elem)


class JEntry:
    __slots__ = ("key", "value")

    def __init__(self, key, value):
        self.key = key
        self.value = value


class JInstant:
    __slots__ = ("millis",)

    def __init__(self, millis):
        self.millis = millis

    def __eq__(self, other):
        return isinstance(other, JInstant) and other.millis == self.millis

    def __hash__(self):
        return hash(self.millis)


class JDate:
    """A date doc value (ES 7's JodaCompatibleZonedDateTime, always UTC)."""
    __slots__ = ("millis",)

    def __init__(self, millis):
        self.millis = int(millis)

    def __eq__(self, other):
        return isinstance(other, JDate) and other.millis == self.millis

    def __hash__(self):
        return hash(self.millis)

    def dt(self):
        return datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc) + \
            datetime.timedelta(milliseconds=self.millis)

    def java_string(self):
        # ZonedDateTime.toString: seconds and fraction only when not zero.
        d = self.dt()
        out = d.strftime("%Y-%m-%dT%H:%M")
        ms = self.millis % 1000
        if d.second or ms:
            out += ":%02d" % d.second
            if ms:
                out += ".%03d" % ms
        return out + "Z"

    def iso(self):
        d = self.dt()
        return d.strftime("%Y-%m-%dT%H:%M:%S") + ".%03dZ" % (self.millis % 1000)


class DocValues(list):
    """The values of one field of one document, sorted as Lucene keeps them."""
    __slots__ = ()


def format_double(x):
    """Java's Double.toString."""
    if x != x:
        return "NaN"
    if x in (math.inf, -math.inf):
        return "Infinity" if x > 0 else "-Infinity"
    if x == 0:
        return "-0.0" if math.copysign(1, x) < 0 else "0.0"
    return _java_decimal(repr(float(x)), abs(x))


def format_float(x):
    x = float(x)
    if x != x or x in (math.inf, -math.inf) or x == 0:
        return format_double(x)
    for p in range(1, 10):
        s = "%.*g" % (p, x)
        if to_float32(float(s)) == x:
            return _java_decimal(s, abs(x))
    return _java_decimal(repr(x), abs(x))


def _java_decimal(text, mag):
    d = decimal.Decimal(text)
    sign, digits, exp = d.as_tuple()
    digits = list(digits)
    while len(digits) > 1 and digits[-1] == 0:
        digits.pop()
        exp += 1
    s = "".join(str(c) for c in digits)
    neg = "-" if sign else ""
    point = len(s) + exp  # position of the decimal point from the left of s
    if 1e-3 <= mag < 1e7:
        if point <= 0:
            return neg + "0." + "0" * (-point) + s
        if point >= len(s):
            return neg + s + "0" * (point - len(s)) + ".0"
        return neg + s[:point] + "." + s[point:]
    e = point - 1
    mant = s[0] + "." + (s[1:] or "0")
    return neg + mant + "E" + str(e)


def jstr(v):
    """String.valueOf of a value, as Java writes it."""
    t = type(v)
    if t is str:
        return v
    if v is None:
        return "null"
    if t is bool:
        return "true" if v else "false"
    if t is int or t is Long:
        return str(int(v))
    if t is float:
        return format_double(v)
    if t is Float:
        return format_float(v)
    if isinstance(v, (JMap,)):
        return "{" + ", ".join("%s=%s" % (jstr(k), jstr(v[k])) for k in v.jkeys()) + "}"
    if isinstance(v, JSet):
        return "[" + ", ".join(jstr(k) for k in v.jkeys()) + "]"
    if isinstance(v, (JList, DocValues)):
        return "[" + ", ".join(jstr(x) for x in v) + "]"
    if isinstance(v, JArray):
        return "[%s@%x" % (v.elem[:1].upper(), id(v) & 0xFFFFFF)
    if isinstance(v, JDate):
        return v.java_string()
    if isinstance(v, JInstant):
        return JDate(v.millis).iso().replace(".000Z", "Z")
    if isinstance(v, JEntry):
        return "%s=%s" % (jstr(v.key), jstr(v.value))
    if isinstance(v, dict):
        return "{" + ", ".join("%s=%s" % (jstr(k), jstr(x)) for k, x in v.items()) + "}"
    if isinstance(v, list):
        return "[" + ", ".join(jstr(x) for x in v) + "]"
    return str(v)


def type_name(v):
    t = type(v)
    if v is None:
        return "null"
    return {str: "java.lang.String", bool: "java.lang.Boolean", int: "java.lang.Integer",
            Long: "java.lang.Long", float: "java.lang.Double", Float: "java.lang.Float",
            JList: "java.util.ArrayList", JDate: "org.elasticsearch.script.JodaCompatibleZonedDateTime",
            JInstant: "java.time.Instant", JEntry: "java.util.HashMap$Node"}.get(t) or \
        (JMap.java_name.get(v.kind) if t is JMap else None) or \
        (JSet.java_name.get(v.kind) if t is JSet else None) or \
        ("[" + v.elem if t is JArray else None) or \
        ("org.elasticsearch.index.fielddata.ScriptDocValues" if t is DocValues else None) or \
        ("java.util.HashMap" if isinstance(v, dict) else None) or \
        ("java.util.ArrayList" if isinstance(v, list) else t.__name__)


def from_json(v):
    """Parsed JSON (request params) as painless sees it."""
    if isinstance(v, dict):
        return JMap({k: from_json(x) for k, x in v.items()})
    if isinstance(v, list):
        return JList(from_json(x) for x in v)
    if type(v) is int:
        return v if -2 ** 31 <= v < 2 ** 31 else Long(v)
    return v


def to_json(v):
    """A script result as ES writes it into an answer."""
    t = type(v)
    if t is str or t is bool or v is None:
        return v
    if t is int or t is Long:
        return int(v)
    if t is float or t is Float:
        if v != v:
            return "NaN"
        if v in (math.inf, -math.inf):
            return "Infinity" if v > 0 else "-Infinity"
        if t is Float:
            return float(format_float(v)) if "E" not in format_float(v) else float(format_float(v).replace("E", "e"))
        return float(v)
    if t is JMap:
        return {jstr(k) if not isinstance(k, str) else k: to_json(v[k]) for k in v.jkeys()}
    if t is JSet:
        return [to_json(k) for k in v.jkeys()]
    if isinstance(v, JDate):
        return v.iso()
    if isinstance(v, JInstant):
        return JDate(v.millis).iso()
    if isinstance(v, dict):
        return {k if isinstance(k, str) else jstr(k): to_json(x) for k, x in v.items()}
    if isinstance(v, (list, tuple)):
        return [to_json(x) for x in v]
    if isinstance(v, JEntry):
        return {jstr(v.key): to_json(v.value)}
    return jstr(v)


# ---------------------------------------------------------------------------
# Numbers and operators


def numrank(v, off=0):
    t = type(v)
    if t is int:
        return 0
    if t is Long:
        return 1
    if t is Float:
        return 2
    if t is float:
        return 3
    return -1


def _promote(a, b, op, off):
    ra, rb = numrank(a), numrank(b)
    if ra < 0 or rb < 0:
        raise runtime_error("class_cast_exception",
                            "Cannot apply [%s] operation to types [%s] and [%s]." % (op, type_name(a), type_name(b)), off)
    return max(ra, rb)


def _result(r, v):
    if r == 0:
        return wrap32(v) if not -0x80000000 <= v <= 0x7FFFFFFF else v
    if r == 1:
        return wrap64(v)
    if r == 2:
        return Float(to_float32(v))
    return float(v)


def op_add(a, b, off=0):
    ta, tb = type(a), type(b)
    if ta is int and tb is int:
        v = a + b
        return v if -0x80000000 <= v <= 0x7FFFFFFF else wrap32(v)
    if ta is str or tb is str:
        return jstr(a) + jstr(b)
    if ta is float and tb is float:
        return a + b
    r = _promote(a, b, "+", off)
    return _result(r, a + b)


def op_sub(a, b, off=0):
    if type(a) is int and type(b) is int:
        v = a - b
        return v if -0x80000000 <= v <= 0x7FFFFFFF else wrap32(v)
    r = _promote(a, b, "-", off)
    return _result(r, a - b)


def op_mul(a, b, off=0):
    if type(a) is int and type(b) is int:
        v = a * b
        return v if -0x80000000 <= v <= 0x7FFFFFFF else wrap32(v)
    r = _promote(a, b, "*", off)
    if r >= 2:
        return _result(r, float(a) * float(b))
    return _result(r, a * b)


def op_div(a, b, off=0):
    r = _promote(a, b, "/", off)
    if r <= 1:
        if b == 0:
            raise runtime_error("arithmetic_exception", "/ by zero", off)
        q = abs(int(a)) // abs(int(b))
        return _result(r, q if (a >= 0) == (b >= 0) else -q)
    a, b = float(a), float(b)
    if b == 0:
        if a == 0 or a != a:
            return _result(r, math.nan)
        return _result(r, math.copysign(math.inf, a) * math.copysign(1, b))
    return _result(r, a / b)


def op_rem(a, b, off=0):
    r = _promote(a, b, "%", off)
    if r <= 1:
        if b == 0:
            raise runtime_error("arithmetic_exception", "/ by zero", off)
        m = abs(int(a)) % abs(int(b))
        return _result(r, m if a >= 0 else -m)
    if float(b) == 0:
        return _result(r, math.nan)
    return _result(r, math.fmod(float(a), float(b)))


def _int_operands(a, b, op, off):
    r = _promote(a, b, op, off)
    if r >= 2:
        raise runtime_error("class_cast_exception",
                            "Cannot apply [%s] operation to types [%s] and [%s]." % (op, type_name(a), type_name(b)), off)
    return r


def op_and(a, b, off=0):
    if type(a) is bool and type(b) is bool:
        return a and b
    return _result(_int_operands(a, b, "&", off), int(a) & int(b))


def op_or(a, b, off=0):
    if type(a) is bool and type(b) is bool:
        return a or b
    return _result(_int_operands(a, b, "|", off), int(a) | int(b))


def op_xor(a, b, off=0):
    if type(a) is bool and type(b) is bool:
        return a != b
    return _result(_int_operands(a, b, "^", off), int(a) ^ int(b))


def op_shl(a, b, off=0):
    r = _int_operands(a, 0, "<<", off)
    n = int(b) & (63 if r == 1 else 31)
    return _result(r, int(a) << n)


def op_shr(a, b, off=0):
    r = _int_operands(a, 0, ">>", off)
    n = int(b) & (63 if r == 1 else 31)
    return _result(r, int(a) >> n)


def op_ushr(a, b, off=0):
    r = _int_operands(a, 0, ">>>", off)
    bits = 64 if r == 1 else 32
    n = int(b) & (bits - 1)
    return _result(r, (int(a) & ((1 << bits) - 1)) >> n)


def is_num(v):
    t = type(v)
    return t is int or t is float or t is Long or t is Float


def op_eq(a, b, off=0):
    if a is b:
        return True
    ta, tb = type(a), type(b)
    if ta is tb and ta is not JDate:
        return a == b
    if is_num(a) and is_num(b):
        return float(a) == float(b) if (numrank(a) >= 2 or numrank(b) >= 2) else int(a) == int(b)
    if ta is bool or tb is bool or a is None or b is None:
        return False
    if isinstance(a, dict) and isinstance(b, dict):
        return isinstance(a, JSet) == isinstance(b, JSet) and dict.__eq__(a, b)
    if isinstance(a, list) and isinstance(b, list):
        return list.__eq__(a, b)
    return a == b


def _cmp_operands(a, b, op, off):
    if is_num(a) and is_num(b):
        return a, b
    raise runtime_error("class_cast_exception",
                        "Cannot apply [%s] operation to types [%s] and [%s]." % (op, type_name(a), type_name(b)), off)


def op_lt(a, b, off=0):
    a, b = _cmp_operands(a, b, "<", off)
    return a < b


def op_le(a, b, off=0):
    a, b = _cmp_operands(a, b, "<=", off)
    return a <= b


def op_gt(a, b, off=0):
    a, b = _cmp_operands(a, b, ">", off)
    return a > b


def op_ge(a, b, off=0):
    a, b = _cmp_operands(a, b, ">=", off)
    return a >= b


def truthy(v, off=0):
    if v is True or v is False:
        return v
    raise runtime_error("class_cast_exception",
                        "Cannot cast %s to java.lang.Boolean" % type_name(v), off)


# ---------------------------------------------------------------------------
# Types, casts and instanceof

PRIMITIVES = ("byte", "short", "char", "int", "long", "float", "double", "boolean")
NUMERIC_RANK = {"byte": 0, "short": 0, "char": 0, "int": 0, "long": 1, "float": 2, "double": 3}
CLASSES = {
    "def", "Object", "String", "Map", "HashMap", "LinkedHashMap", "TreeMap", "List", "ArrayList",
    "Set", "HashSet", "LinkedHashSet", "TreeSet", "Collection", "Number", "Integer", "Long",
    "Double", "Float", "Boolean", "Short", "Byte", "Character", "Math", "Collections", "Arrays",
    "Map.Entry", "Iterable", "Instant", "ZonedDateTime", "StringBuilder", "CharSequence",
    "Comparable",
}
STATIC_CLASSES = {"Math", "Double", "Integer", "Long", "Float", "String", "Boolean", "Collections",
                  "Arrays", "Instant", "Short", "Byte", "Character"}


def convert_number(v, target, off, explicit):
    """A numeric value converted to a primitive type (casts and typed stores)."""
    rank = NUMERIC_RANK[target]
    r = numrank(v)
    if r < 0:
        if type(v) is str and target == "char" and len(v) == 1 and explicit:
            return ord(v)
        raise runtime_error("class_cast_exception",
                            "Cannot cast %s to %s" % (type_name(v), target), off)
    if r > rank and not explicit:
        raise runtime_error("class_cast_exception",
                            "Cannot cast from [%s] to [%s]." % (type_name(v), target), off)
    if rank <= 1:
        if r >= 2:
            fv = float(v)
            if fv != fv:
                iv = 0
            elif fv in (math.inf, -math.inf):
                lim = 2 ** 63 if rank == 1 else 2 ** 31
                iv = lim - 1 if fv > 0 else -lim
            else:
                iv = int(fv)
                lim = 2 ** 63 if rank == 1 else 2 ** 31
                iv = max(-lim, min(lim - 1, iv))
        else:
            iv = int(v)
        if target == "byte":
            iv = ((iv + 128) & 0xFF) - 128
        elif target == "short":
            iv = ((iv + 32768) & 0xFFFF) - 32768
        elif target == "char":
            iv &= 0xFFFF
        return wrap32(iv) if rank == 0 else wrap64(iv)
    if rank == 2:
        return Float(to_float32(float(v)))
    return float(v)


_INSTANCE_CHECKS = {
    "def": lambda v, t: True, "Object": lambda v, t: True,
    "String": lambda v, t: t is str, "CharSequence": lambda v, t: t is str,
    "Map": lambda v, t: t is JMap or (isinstance(v, dict) and t is not JSet),
    "HashMap": lambda v, t: t is JMap and v.kind in ("hash", "linked"),
    "LinkedHashMap": lambda v, t: t is JMap and v.kind == "linked",
    "TreeMap": lambda v, t: t is JMap and v.kind == "tree",
    "List": lambda v, t: t is JList or t is DocValues or (isinstance(v, list) and t is not JArray),
    "ArrayList": lambda v, t: t is JList,
    "Set": lambda v, t: t is JSet, "HashSet": lambda v, t: t is JSet and v.kind in ("hash", "linked"),
    "LinkedHashSet": lambda v, t: t is JSet and v.kind == "linked",
    "TreeSet": lambda v, t: t is JSet and v.kind == "tree",
    "Collection": lambda v, t: t in (JList, JSet, DocValues),
    "Iterable": lambda v, t: t in (JList, JSet, DocValues),
    "Number": lambda v, t: is_num(v), "Integer": lambda v, t: t is int, "Long": lambda v, t: t is Long,
    "Double": lambda v, t: t is float, "Float": lambda v, t: t is Float, "Boolean": lambda v, t: t is bool,
    "Comparable": lambda v, t: is_num(v) or t is str or t is bool or t is JDate,
    "ZonedDateTime": lambda v, t: t is JDate, "Instant": lambda v, t: t is JInstant,
    "Map.Entry": lambda v, t: t is JEntry,
}


def instance_of(v, tname):
    if v is None:
        return False
    fn = _INSTANCE_CHECKS.get(tname)
    return bool(fn and fn(v, type(v)))


def cast_value(v, tname, dims, off, explicit=True):
    if dims:
        if v is None or type(v) is JArray:
            return v
        raise runtime_error("class_cast_exception", "Cannot cast %s to %s[]" % (type_name(v), tname), off)
    if tname in NUMERIC_RANK:
        if v is None:
            raise runtime_error("null_pointer_exception", "Cannot cast null to a primitive type", off)
        return convert_number(v, tname, off, explicit)
    if tname == "boolean":
        if type(v) is bool:
            return v
        raise runtime_error("class_cast_exception", "Cannot cast %s to boolean" % type_name(v), off)
    if tname in ("def", "Object") or v is None:
        return v
    boxed = {"Integer": "int", "Long": "long", "Double": "double", "Float": "float",
             "Short": "short", "Byte": "byte"}
    if tname in boxed and is_num(v) and not explicit and numrank(v) <= NUMERIC_RANK[boxed[tname]]:
        return convert_number(v, boxed[tname], off, False)
    if instance_of(v, tname):
        return v
    raise runtime_error("class_cast_exception",
                        "Cannot cast %s to %s" % (type_name(v), tname), off)


def default_value(tname, dims):
    if dims:
        return None
    if tname in ("int", "short", "byte", "char"):
        return 0
    if tname == "long":
        return Long(0)
    if tname == "float":
        return Float(0.0)
    if tname == "double":
        return 0.0
    if tname == "boolean":
        return False
    return None


# ---------------------------------------------------------------------------
# Members and methods

def _no_member(obj, name, nargs, off):
    return runtime_error("illegal_argument_exception",
                         "dynamic method [%s, %s/%d] not found" % (type_name(obj), name, nargs), off)


def _index(seq, i, off):
    if not (type(i) is int or type(i) is Long):
        raise runtime_error("class_cast_exception", "Cannot cast %s to int" % type_name(i), off)
    n = len(seq)
    j = i + n if i < 0 else i
    if not 0 <= j < n:
        if type(seq) is DocValues:
            if n == 0:
                raise runtime_error("illegal_state_exception", NO_VALUE_MESSAGE, off)
            raise runtime_error("array_index_out_of_bounds_exception",
                                "Index %d out of bounds for length %d" % (i, n), off)
        kind = "array_index_out_of_bounds_exception" if type(seq) is JArray else "index_out_of_bounds_exception"
        raise runtime_error(kind, "Index %d out of bounds for length %d" % (i, n), off)
    return j


NO_VALUE_MESSAGE = ("A document doesn't have a value for a field! Use doc[<field>].size()==0 "
                    "to check if a document is missing a field!")


def iterate(v, off=0):
    t = type(v)
    if t is JMap or t is JSet:
        return v.jkeys() if t is JSet else v.jkeys()
    if t is JList or t is JArray or t is DocValues or t is list:
        return v
    if isinstance(v, dict):
        return list(v)
    if v is None:
        raise runtime_error("null_pointer_exception", "Cannot iterate over null", off)
    raise runtime_error("illegal_argument_exception", "Cannot iterate over [%s]" % type_name(v), off)


def _collection_items(v, off):
    if type(v) is JSet:
        return v.jkeys()
    if isinstance(v, (list, tuple)):
        return list(v)
    if isinstance(v, dict):
        return list(v)
    raise runtime_error("class_cast_exception", "Cannot cast %s to java.util.Collection" % type_name(v), off)


def _entries(m):
    return [JEntry(k, m[k]) for k in m.jkeys()]


def _map_methods():
    def get(m, off, k):
        return m.get(k)

    def put(m, off, k, v):
        old = m.get(k)
        m[k] = v
        return old

    def remove(m, off, k):
        return m.pop(k, None)

    def put_all(m, off, other):
        for k in (other.jkeys() if isinstance(other, JMap) else other):
            m[k] = other[k]

    def put_if_absent(m, off, k, v):
        old = m.get(k)
        if old is None:
            m[k] = v
        return old

    def key_set(m, off):
        return JSet(m.jkeys(), kind="linked")

    def values(m, off):
        return JList(m[k] for k in m.jkeys())

    def clear(m, off):
        m.clear()

    return {
        "get": get, "put": put, "remove": remove, "putAll": put_all, "putIfAbsent": put_if_absent,
        "containsKey": lambda m, off, k: k in m,
        "containsValue": lambda m, off, v: any(op_eq(x, v) for x in m.values()),
        "getOrDefault": lambda m, off, k, d: m[k] if k in m else d,
        "size": lambda m, off: len(m), "isEmpty": lambda m, off: not m,
        "keySet": key_set, "values": values, "entrySet": lambda m, off: JList(_entries(m)),
        "clear": clear, "equals": lambda m, off, o: op_eq(m, o),
        "toString": lambda m, off: jstr(m), "hashCode": lambda m, off: 0,
    }


def _list_add(lst, off, *args):
    if len(args) == 1:
        lst.append(args[0])
        return True
    i, v = args
    if not 0 <= i <= len(lst):
        raise runtime_error("index_out_of_bounds_exception", "Index: %d, Size: %d" % (i, len(lst)), off)
    lst.insert(i, v)


def _list_remove(lst, off, x):
    if type(x) is int:
        j = _index(lst, x, off) if x >= 0 else _index(lst, len(lst) + 10 ** 9, off)
        return lst.pop(j)
    for i, v in enumerate(lst):
        if op_eq(v, x):
            del lst[i]
            return True
    return False


def _list_set(lst, off, i, v):
    j = _index(lst, i, off)
    old = lst[j]
    lst[j] = v
    return old


def _sort_key(v):
    if type(v) is str:
        return (1, v.encode("utf-16-be", "surrogatepass"))
    if is_num(v):
        return (0, v)
    if type(v) is bool:
        return (2, v)
    if type(v) is JDate:
        return (0, v.millis)
    raise runtime_error("class_cast_exception", "%s cannot be compared" % type_name(v))


def _list_sort(lst, off, comparator=None):
    if comparator is not None:
        raise PainlessError("comparators are not supported by this stand-in", off)
    lst.sort(key=_sort_key)


def _index_of(lst, off, x):
    for i, v in enumerate(lst):
        if op_eq(v, x):
            return i
    return -1


def _last_index_of(lst, off, x):
    for i in range(len(lst) - 1, -1, -1):
        if op_eq(lst[i], x):
            return i
    return -1


def _sub_list(lst, off, a, b):
    if not 0 <= a <= b <= len(lst):
        raise runtime_error("index_out_of_bounds_exception", "fromIndex: %d, toIndex: %d, size: %d" % (a, b, len(lst)), off)
    return JList(lst[a:b])


def _list_methods():
    return {
        "add": _list_add, "get": lambda lst, off, i: lst[_index(lst, i, off)],
        "set": _list_set, "remove": _list_remove,
        "size": lambda lst, off: len(lst), "isEmpty": lambda lst, off: not lst,
        "contains": lambda lst, off, x: any(op_eq(v, x) for v in lst),
        "containsAll": lambda lst, off, c: all(any(op_eq(v, x) for v in lst) for x in _collection_items(c, off)),
        "indexOf": _index_of, "lastIndexOf": _last_index_of,
        "addAll": lambda lst, off, c: lst.extend(_collection_items(c, off)) or True,
        "clear": lambda lst, off: lst.clear(), "sort": _list_sort, "subList": _sub_list,
        "equals": lambda lst, off, o: op_eq(lst, o), "toString": lambda lst, off: jstr(lst),
        "hashCode": lambda lst, off: 0,
    }


def _set_add(s, off, x):
    if x in s:
        return False
    s[x] = True
    return True


def _set_remove(s, off, x):
    return s.pop(x, None) is not None


def _set_retain(s, off, c):
    keep = set(_collection_items(c, off))
    changed = False
    for k in list(s):
        if k not in keep:
            del s[k]
            changed = True
    return changed


def _set_add_all(s, off, c):
    changed = False
    for x in _collection_items(c, off):
        if x not in s:
            s[x] = True
            changed = True
    return changed


def _set_methods():
    return {
        "add": _set_add, "remove": _set_remove, "contains": lambda s, off, x: x in s,
        "size": lambda s, off: len(s), "isEmpty": lambda s, off: not s,
        "addAll": _set_add_all, "retainAll": _set_retain,
        "removeAll": lambda s, off, c: any([s.pop(x, None) is not None for x in _collection_items(c, off)]),
        "containsAll": lambda s, off, c: all(x in s for x in _collection_items(c, off)),
        "clear": lambda s, off: s.clear(), "equals": lambda s, off, o: op_eq(s, o),
        "toString": lambda s, off: jstr(s), "hashCode": lambda s, off: 0,
    }


def _substring(s, off, a, b=None):
    b = len(s) if b is None else b
    if not 0 <= a <= b <= len(s):
        raise runtime_error("string_index_out_of_bounds_exception",
                            "begin %d, end %d, length %d" % (a, b, len(s)), off)
    return s[a:b]


def _char_at(s, off, i):
    if not 0 <= i < len(s):
        raise runtime_error("string_index_out_of_bounds_exception", "index %d, length %d" % (i, len(s)), off)
    return s[i]


def _compare_to(a, off, b):
    if type(a) is str and type(b) is str:
        ea, eb = a.encode("utf-16-be", "surrogatepass"), b.encode("utf-16-be", "surrogatepass")
        for i in range(0, min(len(ea), len(eb)), 2):
            ca, cb = (ea[i] << 8) | ea[i + 1], (eb[i] << 8) | eb[i + 1]
            if ca != cb:
                return ca - cb
        return (len(ea) - len(eb)) // 2
    if type(a) is JDate and type(b) is JDate:
        return (a.millis > b.millis) - (a.millis < b.millis)
    a2, b2 = _cmp_operands(a, b, "compareTo", off)
    return (a2 > b2) - (a2 < b2)


def _string_methods():
    return {
        "length": lambda s, off: len(s), "isEmpty": lambda s, off: not s,
        "substring": _substring, "charAt": _char_at,
        "indexOf": lambda s, off, x, start=0: s.find(jstr(x), start),
        "lastIndexOf": lambda s, off, x: s.rfind(jstr(x)),
        "contains": lambda s, off, x: jstr(x) in s,
        "startsWith": lambda s, off, x: s.startswith(x), "endsWith": lambda s, off, x: s.endswith(x),
        "toLowerCase": lambda s, off: s.lower(), "toUpperCase": lambda s, off: s.upper(),
        "trim": lambda s, off: s.strip(" \t\n\r\x0b\x0c\x00"),
        "equals": lambda s, off, o: type(o) is str and s == o,
        "equalsIgnoreCase": lambda s, off, o: type(o) is str and s.lower() == o.lower(),
        "replace": lambda s, off, a, b: s.replace(jstr(a), jstr(b)),
        "concat": lambda s, off, o: s + o, "compareTo": _compare_to,
        "toString": lambda s, off: s, "hashCode": lambda s, off: wrap32(_string_hash(s)),
        "splitOnToken": lambda s, off, t: JArray(s.split(t), "String"),
    }


def _number_methods():
    return {
        "intValue": lambda v, off: convert_number(v, "int", off, True),
        "longValue": lambda v, off: convert_number(v, "long", off, True),
        "doubleValue": lambda v, off: float(v),
        "floatValue": lambda v, off: convert_number(v, "float", off, True),
        "toString": lambda v, off: jstr(v), "compareTo": _compare_to,
        "equals": lambda v, off, o: type(v) is type(o) and v == o,
        "isNaN": lambda v, off: v != v, "isInfinite": lambda v, off: v in (math.inf, -math.inf),
        "hashCode": lambda v, off: wrap32(java_hash(v)),
    }


def _doc_value(dv, off):
    if not dv:
        raise runtime_error("illegal_state_exception", NO_VALUE_MESSAGE, off)
    return dv[0]


def _docvalues_methods():
    return {
        "getValue": _doc_value, "size": lambda d, off: len(d), "isEmpty": lambda d, off: not d,
        "get": lambda d, off, i: d[_index(d, i, off)], "getValues": lambda d, off: JList(d),
        "contains": lambda d, off, x: any(op_eq(v, x) for v in d),
        "toString": lambda d, off: jstr(d), "getLength": lambda d, off: len(d),
    }


def _date_methods():
    return {
        "toInstant": lambda d, off: JInstant(d.millis),
        "getMillis": lambda d, off: Long(d.millis),
        "toEpochSecond": lambda d, off: Long(d.millis // 1000),
        "isBefore": lambda d, off, o: d.millis < o.millis,
        "isAfter": lambda d, off, o: d.millis > o.millis,
        "isEqual": lambda d, off, o: d.millis == o.millis,
        "compareTo": _compare_to, "equals": lambda d, off, o: op_eq(d, o),
        "toString": lambda d, off: d.java_string(),
        "getYear": lambda d, off: d.dt().year, "getMonthValue": lambda d, off: d.dt().month,
        "getDayOfMonth": lambda d, off: d.dt().day, "getHour": lambda d, off: d.dt().hour,
        "getMinute": lambda d, off: d.dt().minute, "getSecond": lambda d, off: d.dt().second,
        "getDayOfYear": lambda d, off: d.dt().timetuple().tm_yday,
        "getDayOfWeek": lambda d, off: d.dt().isoweekday(),
        "hashCode": lambda d, off: wrap32(java_hash(d)),
    }


def _instant_methods():
    return {
        "toEpochMilli": lambda i, off: Long(i.millis),
        "getEpochSecond": lambda i, off: Long(i.millis // 1000),
        "isBefore": lambda i, off, o: i.millis < o.millis,
        "isAfter": lambda i, off, o: i.millis > o.millis,
        "compareTo": lambda i, off, o: (i.millis > o.millis) - (i.millis < o.millis),
        "equals": lambda i, off, o: op_eq(i, o), "toString": lambda i, off: jstr(i),
        "plusMillis": lambda i, off, n: JInstant(i.millis + n),
        "minusMillis": lambda i, off, n: JInstant(i.millis - n),
    }


def _entry_methods():
    return {"getKey": lambda e, off: e.key, "getValue": lambda e, off: e.value,
            "setValue": lambda e, off, v: setattr(e, "value", v),
            "toString": lambda e, off: jstr(e)}


def _array_methods():
    return {"toString": lambda a, off: jstr(a), "equals": lambda a, off, o: a is o}


METHODS = {
    JMap: _map_methods(), JList: _list_methods(), JSet: _set_methods(), str: _string_methods(),
    DocValues: _docvalues_methods(), JDate: _date_methods(), JInstant: _instant_methods(),
    JEntry: _entry_methods(), JArray: _array_methods(),
}
for _t in (int, Long, float, Float):
    METHODS[_t] = _number_methods()
METHODS[bool] = {"booleanValue": lambda b, off: b, "toString": lambda b, off: jstr(b),
                 "equals": lambda b, off, o: type(o) is bool and b == o,
                 "compareTo": lambda b, off, o: (b > o) - (b < o)}


def call_method(obj, name, args, off):
    if obj is None:
        raise runtime_error("null_pointer_exception",
                            "Cannot invoke \"Object.%s()\" because value is null" % name, off)
    table = METHODS.get(type(obj))
    if table is None:
        if hasattr(obj, "painless_call"):
            return obj.painless_call(name, args, off)
        raise _no_member(obj, name, len(args), off)
    fn = table.get(name)
    if fn is None:
        raise _no_member(obj, name, len(args), off)
    try:
        return fn(obj, off, *args)
    except TypeError:
        raise _no_member(obj, name, len(args), off)
    except AttributeError:
        raise runtime_error("class_cast_exception", "bad argument to [%s]" % name, off)


GETTERS = {
    "keySet": "keySet", "values": "values", "entrySet": "entrySet", "empty": "isEmpty",
    "value": "getValue", "key": "getKey", "length": "getLength", "millis": "getMillis",
}


def get_field(obj, name, off):
    t = type(obj)
    if t is JMap or (isinstance(obj, dict) and t is not JSet):
        return obj.get(name)
    if obj is None:
        raise runtime_error("null_pointer_exception",
                            "Cannot read field \"%s\" because value is null" % name, off)
    if t is JArray and name == "length":
        return len(obj)
    if hasattr(obj, "painless_get"):
        return obj.painless_get(name, off)
    if t is JEntry and name in ("key", "value"):
        return getattr(obj, name)
    getter = GETTERS.get(name)
    if getter is None and name:
        getter = "get" + name[0].upper() + name[1:]
    table = METHODS.get(t, {})
    if getter in table:
        return table[getter](obj, off)
    if name in table:
        return table[name](obj, off)
    raise runtime_error("illegal_argument_exception",
                        "dynamic getter [%s, %s] not found" % (type_name(obj), name), off)


def set_field(obj, name, value, off):
    if type(obj) is JMap or (isinstance(obj, dict) and type(obj) is not JSet):
        obj[name] = value
        return
    if obj is None:
        raise runtime_error("null_pointer_exception",
                            "Cannot assign field \"%s\" because value is null" % name, off)
    raise runtime_error("illegal_argument_exception",
                        "dynamic setter [%s, %s] not found" % (type_name(obj), name), off)


# Types from outside (the search engine's `doc`) register their [] access here.
INDEXERS = {}


def get_index(obj, key, off):
    t = type(obj)
    if t is JMap:
        return obj.get(key)
    custom = INDEXERS.get(t)
    if custom is not None:
        return custom(obj, key, off)
    if t is JList or t is JArray or t is DocValues:
        return obj[_index(obj, key, off)]
    if obj is None:
        raise runtime_error("null_pointer_exception", "Cannot load from null", off)
    if hasattr(obj, "painless_index"):
        return obj.painless_index(key, off)
    if isinstance(obj, dict):
        return obj.get(key)
    if isinstance(obj, list):
        return obj[_index(obj, key, off)]
    raise runtime_error("illegal_argument_exception",
                        "Attempting to address a non-array-like type [%s] as an array." % type_name(obj), off)


def set_index(obj, key, value, off):
    t = type(obj)
    if t is JMap:
        obj[key] = value
        return
    if t is JArray:
        j = _index(obj, key, off)
        if obj.elem in NUMERIC_RANK:
            value = convert_number(value, obj.elem, off, False)
        obj[j] = value
        return
    if t is JList:
        obj[_index(obj, key, off)] = value
        return
    if obj is None:
        raise runtime_error("null_pointer_exception", "Cannot store to null", off)
    if isinstance(obj, dict) and t is not JSet:
        obj[key] = value
        return
    raise runtime_error("illegal_argument_exception",
                        "Attempting to address a non-array-like type [%s] as an array." % type_name(obj), off)


# Static members: Class -> name -> value (fields) or callable(off, *args) (methods).

def _math_round(off, x):
    if numrank(x) == 2:
        return wrap32(math.floor(float(x) + 0.5)) if math.isfinite(x) else 0
    if x != x:
        return Long(0)
    if x in (math.inf, -math.inf):
        return Long(2 ** 63 - 1 if x > 0 else -2 ** 63)
    return wrap64(math.floor(float(x) + 0.5))


def _math_abs(off, x):
    r = numrank(x)
    if r < 0:
        raise runtime_error("class_cast_exception", "Cannot cast %s to a number" % type_name(x), off)
    return _result(r, abs(x)) if r <= 1 else type(x)(abs(x))


def _math_minmax(fn):
    def f(off, a, b):
        r = _promote(a, b, fn.__name__, off)
        if r >= 2 and (a != a or b != b):
            return _result(r, math.nan)
        return _result(r, fn(a, b))
    return f


def _parse_int(off, s, limit):
    try:
        v = int(str(s).strip() if False else str(s), 10)
    except ValueError:
        raise runtime_error("number_format_exception", "For input string: \"%s\"" % s, off)
    if not -limit <= v < limit:
        raise runtime_error("number_format_exception", "For input string: \"%s\"" % s, off)
    return v


def _parse_double(off, s):
    try:
        return float(str(s).strip())
    except ValueError:
        raise runtime_error("number_format_exception", "For input string: \"%s\"" % s, off)


def _dbl(x):
    return float(x)


def _string_join(off, sep, items):
    if isinstance(items, (list, JSet, JMap)) and not isinstance(items, str):
        return sep.join(jstr(x) for x in _collection_items(items, off))
    raise runtime_error("class_cast_exception", "Cannot cast %s to java.lang.Iterable" % type_name(items), off)


def _collections_sort(off, lst, comparator=None):
    _list_sort(lst, off, comparator)


STATICS = {
    "Math": {
        "PI": math.pi, "E": math.e,
        "abs": _math_abs, "max": _math_minmax(max), "min": _math_minmax(min),
        "floor": lambda off, x: math.floor(_dbl(x)) * 1.0 if math.isfinite(_dbl(x)) else _dbl(x),
        "ceil": lambda off, x: math.ceil(_dbl(x)) * 1.0 if math.isfinite(_dbl(x)) else _dbl(x),
        "round": _math_round,
        "sqrt": lambda off, x: math.sqrt(_dbl(x)) if _dbl(x) >= 0 else math.nan,
        "pow": lambda off, a, b: _safe_pow(_dbl(a), _dbl(b)),
        "log": lambda off, x: math.log(_dbl(x)) if _dbl(x) > 0 else (-math.inf if _dbl(x) == 0 else math.nan),
        "log10": lambda off, x: math.log10(_dbl(x)) if _dbl(x) > 0 else (-math.inf if _dbl(x) == 0 else math.nan),
        "exp": lambda off, x: _safe_exp(_dbl(x)),
        "signum": lambda off, x: math.copysign(1.0, _dbl(x)) if _dbl(x) != 0 and x == x else _dbl(x),
        "floorDiv": lambda off, a, b: _floor_div(a, b, off), "floorMod": lambda off, a, b: _floor_mod(a, b, off),
        "hypot": lambda off, a, b: math.hypot(_dbl(a), _dbl(b)),
    },
    "Double": {
        "POSITIVE_INFINITY": math.inf, "NEGATIVE_INFINITY": -math.inf, "NaN": math.nan,
        "MAX_VALUE": 1.7976931348623157e308, "MIN_VALUE": 5e-324,
        "isNaN": lambda off, x: x != x, "isInfinite": lambda off, x: x in (math.inf, -math.inf),
        "isFinite": lambda off, x: math.isfinite(x),
        "parseDouble": _parse_double, "valueOf": lambda off, x: _parse_double(off, x) if type(x) is str else float(x),
        "toString": lambda off, x: format_double(float(x)),
        "compare": lambda off, a, b: (a > b) - (a < b),
        "sum": lambda off, a, b: float(a) + float(b),
        "max": lambda off, a, b: max(float(a), float(b)), "min": lambda off, a, b: min(float(a), float(b)),
    },
    "Float": {
        "POSITIVE_INFINITY": Float(math.inf), "NEGATIVE_INFINITY": Float(-math.inf), "NaN": Float(math.nan),
        "MAX_VALUE": Float(3.4028234663852886e38),
        "parseFloat": lambda off, s: Float(to_float32(_parse_double(off, s))),
        "isNaN": lambda off, x: x != x, "toString": lambda off, x: format_float(x),
    },
    "Integer": {
        "MAX_VALUE": 2 ** 31 - 1, "MIN_VALUE": -2 ** 31,
        "parseInt": lambda off, s: _parse_int(off, s, 2 ** 31),
        "valueOf": lambda off, x: _parse_int(off, x, 2 ** 31) if type(x) is str else convert_number(x, "int", off, False),
        "toString": lambda off, x: jstr(x), "compare": lambda off, a, b: (a > b) - (a < b),
        "sum": lambda off, a, b: op_add(a, b, off),
        "max": lambda off, a, b: max(a, b), "min": lambda off, a, b: min(a, b),
    },
    "Long": {
        "MAX_VALUE": Long(2 ** 63 - 1), "MIN_VALUE": Long(-2 ** 63),
        "parseLong": lambda off, s: Long(_parse_int(off, s, 2 ** 63)),
        "valueOf": lambda off, x: Long(_parse_int(off, x, 2 ** 63)) if type(x) is str else convert_number(x, "long", off, False),
        "toString": lambda off, x: jstr(x), "compare": lambda off, a, b: (a > b) - (a < b),
        "sum": lambda off, a, b: wrap64(a + b),
        "max": lambda off, a, b: Long(max(a, b)), "min": lambda off, a, b: Long(min(a, b)),
    },
    "Short": {"MAX_VALUE": 32767, "MIN_VALUE": -32768},
    "Byte": {"MAX_VALUE": 127, "MIN_VALUE": -128},
    "Character": {"isDigit": lambda off, c: c.isdigit(), "isLetter": lambda off, c: c.isalpha()},
    "Boolean": {
        "TRUE": True, "FALSE": False,
        "parseBoolean": lambda off, s: type(s) is str and s.lower() == "true",
        "valueOf": lambda off, s: (s.lower() == "true") if type(s) is str else bool(s),
        "toString": lambda off, b: jstr(b),
    },
    "String": {
        "valueOf": lambda off, x: jstr(x), "join": _string_join,
    },
    "Collections": {
        "sort": _collections_sort, "reverse": lambda off, lst: lst.reverse(),
        "max": lambda off, c: max(_collection_items(c, off), key=_sort_key),
        "min": lambda off, c: min(_collection_items(c, off), key=_sort_key),
        "emptyList": lambda off: JList(), "emptyMap": lambda off: JMap(),
        "emptySet": lambda off: JSet(), "singletonList": lambda off, x: JList([x]),
    },
    "Arrays": {
        "asList": lambda off, *xs: JList(xs[0] if len(xs) == 1 and type(xs[0]) is JArray else xs),
        "sort": lambda off, a: a.sort(key=_sort_key),
    },
    "Instant": {"ofEpochMilli": lambda off, ms: JInstant(int(ms)),
                "ofEpochSecond": lambda off, s: JInstant(int(s) * 1000)},
}


def _safe_pow(a, b):
    try:
        return math.pow(a, b)
    except (OverflowError, ValueError):
        if a != a or b != b:
            return math.nan
        return math.inf if a > 0 or b == int(b) and int(b) % 2 == 0 else (math.nan if a < 0 else math.inf)


def _safe_exp(x):
    try:
        return math.exp(x)
    except OverflowError:
        return math.inf


def _floor_div(a, b, off):
    r = _int_operands(a, b, "floorDiv", off)
    if b == 0:
        raise runtime_error("arithmetic_exception", "/ by zero", off)
    return _result(r, int(a) // int(b))


def _floor_mod(a, b, off):
    r = _int_operands(a, b, "floorMod", off)
    if b == 0:
        raise runtime_error("arithmetic_exception", "/ by zero", off)
    return _result(r, int(a) % int(b))


CONSTRUCTORS = {
    "HashMap": lambda off, *a: JMap(_map_arg(a, off)),
    "LinkedHashMap": lambda off, *a: JMap(_map_arg(a, off), kind="linked"),
    "TreeMap": lambda off, *a: JMap(_map_arg(a, off), kind="tree"),
    "ArrayList": lambda off, *a: JList(_collection_items(a[0], off) if a and not is_num(a[0]) else ()),
    "HashSet": lambda off, *a: JSet(_collection_items(a[0], off) if a and not is_num(a[0]) else ()),
    "LinkedHashSet": lambda off, *a: JSet(_collection_items(a[0], off) if a and not is_num(a[0]) else (), kind="linked"),
    "TreeSet": lambda off, *a: JSet(_collection_items(a[0], off) if a else (), kind="tree"),
    "String": lambda off, *a: jstr(a[0]) if a else "",
}


def _map_arg(args, off):
    if not args or is_num(args[0]):
        return {}
    m = args[0]
    if not isinstance(m, dict):
        raise runtime_error("class_cast_exception", "Cannot cast %s to java.util.Map" % type_name(m), off)
    return {k: m[k] for k in (m.jkeys() if isinstance(m, JMap) else m)}


# ---------------------------------------------------------------------------
# Lexer

KEYWORDS = {"if", "else", "while", "do", "for", "in", "continue", "break", "return", "new",
            "try", "catch", "throw", "this", "instanceof", "true", "false", "null"}
PUNCT = [">>>=", "===", "!==", ">>>", "<<=", ">>=", "==~", "->", "::", "?.", "?:", "==", "!=", "<=",
         ">=", "&&", "||", "++", "--", "+=", "-=", "*=", "/=", "%=", "&=", "|=", "^=", "<<", ">>",
         "=~", "+", "-", "*", "/", "%", "<", ">", "=", "!", "~", "&", "|", "^", "?", ":", ";", ",",
         ".", "(", ")", "[", "]", "{", "}"]


class Tok:
    __slots__ = ("kind", "value", "off")

    def __init__(self, kind, value, off):
        self.kind = kind
        self.value = value
        self.off = off

    def __repr__(self):
        return "%s(%r)" % (self.kind, self.value)


def tokenize(src):
    toks = []
    i, n = 0, len(src)
    while i < n:
        c = src[i]
        if c in " \t\r\n\f":
            i += 1
            continue
        if src.startswith("//", i):
            j = src.find("\n", i)
            i = n if j < 0 else j
            continue
        if src.startswith("/*", i):
            j = src.find("*/", i + 2)
            if j < 0:
                raise PainlessError("unterminated comment", i)
            i = j + 2
            continue
        if c.isdigit() or (c == "." and i + 1 < n and src[i + 1].isdigit()):
            j = i
            if src.startswith(("0x", "0X"), i):
                j = i + 2
                while j < n and src[j] in "0123456789abcdefABCDEF":
                    j += 1
                text = src[i:j]
                suffix = src[j] if j < n and src[j] in "lL" else ""
                if suffix:
                    j += 1
                toks.append(Tok("num", (int(text, 16), "long" if suffix else "int"), i))
                i = j
                continue
            while j < n and src[j].isdigit():
                j += 1
            is_float = False
            if j < n and src[j] == "." and j + 1 < n and src[j + 1].isdigit():
                is_float = True
                j += 1
                while j < n and src[j].isdigit():
                    j += 1
            if j < n and src[j] in "eE":
                k = j + 1
                if k < n and src[k] in "+-":
                    k += 1
                if k < n and src[k].isdigit():
                    is_float = True
                    j = k
                    while j < n and src[j].isdigit():
                        j += 1
            text = src[i:j]
            kind = "double" if is_float else "int"
            if j < n and src[j] in "lLfFdD":
                kind = {"l": "long", "f": "float", "d": "double"}[src[j].lower()]
                j += 1
            if j < n and (src[j].isalnum() or src[j] == "_"):
                raise PainlessError("invalid number [%s]" % src[i:j + 1], i)
            toks.append(Tok("num", (text, kind), i))
            i = j
            continue
        if c.isalpha() or c == "_":
            j = i + 1
            while j < n and (src[j].isalnum() or src[j] == "_"):
                j += 1
            word = src[i:j]
            toks.append(Tok("kw" if word in KEYWORDS else "id", word, i))
            i = j
            continue
        if c in "\"'":
            j = i + 1
            out = []
            while True:
                if j >= n:
                    raise PainlessError("unterminated string", i)
                ch = src[j]
                if ch == "\\":
                    if j + 1 >= n:
                        raise PainlessError("unterminated string", i)
                    nxt = src[j + 1]
                    if nxt in ("\\", c):
                        out.append(nxt)
                        j += 2
                        continue
                    raise PainlessError("unexpected character [\\%s] in string" % nxt, j)
                if ch == c:
                    break
                out.append(ch)
                j += 1
            toks.append(Tok("str", "".join(out), i))
            i = j + 1
            continue
        for p in PUNCT:
            if src.startswith(p, i):
                toks.append(Tok("op", p, i))
                i += len(p)
                break
        else:
            raise PainlessError("unexpected character [%s]" % c, i)
    toks.append(Tok("eof", None, n))
    return toks


# ---------------------------------------------------------------------------
# Compiler: painless source -> Python closures over a slot array


class Runtime:
    __slots__ = ("loops",)

    def __init__(self):
        self.loops = 0


class Scope:
    def __init__(self, parent=None):
        self.parent = parent
        self.names = {}

    def lookup(self, name):
        s = self
        while s is not None:
            if name in s.names:
                return s.names[name]
            s = s.parent
        return None


UNSUPPORTED = {
    "->": "lambdas are not supported",
    "::": "method references are not supported",
    "=~": "regexes are not supported",
    "==~": "regexes are not supported",
}


class Compiler:
    def __init__(self, src, globals_):
        self.src = src
        self.toks = tokenize(src)
        for t in self.toks:
            if t.kind == "op" and t.value in UNSUPPORTED:
                self.fail_token(t)
        self.pos = 0
        self.nslots = 1  # slot 0 holds the Runtime
        self.slot_types = {}
        self.scope = Scope()
        for name in globals_:
            self.declare(name, "def", 0, 0)
        self.loop_depth = 0

    # -- token helpers -----------------------------------------------------
    def peek(self, k=0):
        return self.toks[min(self.pos + k, len(self.toks) - 1)]

    def next(self):
        t = self.toks[self.pos]
        self.pos += 1
        return t

    def at(self, value, k=0):
        t = self.peek(k)
        return t.kind in ("op", "kw") and t.value == value

    def accept(self, value):
        if self.at(value):
            return self.next()
        return None

    def expect(self, value):
        t = self.peek()
        if not self.at(value):
            self.fail_token(t, "expected [%s]" % value)
        return self.next()

    def fail_token(self, t, wanted=None):
        if t.kind == "op" and t.value in UNSUPPORTED:
            raise PainlessError(UNSUPPORTED[t.value] + " by this stand-in", t.off)
        if t.kind == "kw" and t.value in ("try", "catch", "throw", "this"):
            raise PainlessError("[%s] is not supported by this stand-in" % t.value, t.off)
        shown = "EOF" if t.kind == "eof" else str(t.value)
        msg = "unexpected token ['%s']" % shown
        if wanted:
            msg += " was %s" % wanted
        raise PainlessError(msg, t.off)

    def declare(self, name, tname, dims, off):
        if self.scope.names.get(name) is not None:
            raise PainlessError("variable [%s] is already defined" % name, off)
        slot = self.nslots
        self.nslots += 1
        self.scope.names[name] = slot
        self.slot_types[slot] = (tname, dims)
        return slot

    def push(self):
        self.scope = Scope(self.scope)

    def pop(self):
        self.scope = self.scope.parent

    # -- types ---------------------------------------------------------------
    def type_at(self, k=0):
        """Length in tokens of a type name at offset k (0 when none)."""
        t = self.peek(k)
        if t.kind != "id":
            return 0
        name = t.value
        n = 1
        if name == "Map" and self.at(".", k + 1) and self.peek(k + 2).value == "Entry":
            n = 3
        elif name not in PRIMITIVES and name not in CLASSES:
            return 0
        while self.at("[", k + n) and self.at("]", k + n + 1):
            n += 2
        return n

    def parse_type(self):
        t = self.next()
        name = t.value
        if name == "Map" and self.at(".") and self.peek(1).value == "Entry":
            self.next()
            self.next()
            name = "Map.Entry"
        dims = 0
        while self.at("[") and self.at("]", 1):
            self.next()
            self.next()
            dims += 1
        return name, dims

    def is_declaration(self):
        n = self.type_at()
        if not n:
            return False
        nxt = self.peek(n)
        return nxt.kind == "id"

    # -- program ---------------------------------------------------------------
    def compile(self):
        stmts = []
        last_expr = None
        while self.peek().kind != "eof":
            if self.peek().kind == "id" and self.peek().value in ("def",) or self.type_at():
                n = self.type_at()
                if n and self.peek(n).kind == "id" and self.at("(", n + 1):
                    raise PainlessError("functions are not supported by this stand-in", self.peek().off)
            stmt, is_expr = self.statement(top=True)
            stmts.append(stmt)
            last_expr = is_expr
        body = stmts
        result_expr = None
        if body and last_expr:
            result_expr = body.pop()
        nslots = self.nslots
        slot_defaults = [None] * nslots

        def run(values):
            env = slot_defaults[:]
            env[0] = Runtime()
            for i, v in enumerate(values):
                env[i + 1] = v
            try:
                for s in body:
                    s(env)
                if result_expr is not None:
                    return result_expr.expr(env)
            except _Return as r:
                return r.value
            return None
        return run

    # -- statements ------------------------------------------------------------
    def end_statement(self, top):
        if self.accept(";"):
            return
        # The last statement of a block or script may omit its semicolon.
        if self.peek().kind == "eof" or self.at("}"):
            return
        self.fail_token(self.peek(), "expecting [;]")

    def statement(self, top=False):
        """Returns (closure, is_expression_statement)."""
        t = self.peek()
        if t.kind == "op" and t.value == "{":
            return self.block(), False
        if t.kind == "op" and t.value == ";":
            self.next()
            return (lambda env: None), False
        if t.kind == "kw":
            v = t.value
            if v == "if":
                return self.if_stmt(), False
            if v == "while":
                return self.while_stmt(), False
            if v == "do":
                return self.do_stmt(top), False
            if v == "for":
                return self.for_stmt(), False
            if v == "break" or v == "continue":
                self.next()
                if not self.loop_depth:
                    raise PainlessError("invalid %s statement outside of a loop" % v, t.off)
                self.end_statement(top)
                exc = _Break if v == "break" else _Continue

                def jump(env, exc=exc):
                    raise exc()
                return jump, False
            if v == "return":
                self.next()
                if self.at(";") or self.at("}") or self.peek().kind == "eof":
                    e = None
                else:
                    e = self.expression()
                self.end_statement(top)

                def ret(env, e=e):
                    raise _Return(None if e is None else e(env))
                return ret, False
            if v in ("try", "throw", "catch", "this"):
                self.fail_token(t)
        if self.is_declaration():
            d = self.declaration()
            self.end_statement(top)
            return d, False
        e = self.expression()
        self.end_statement(top)

        def expr_stmt(env, e=e):
            e(env)
        expr_stmt.expr = e
        return expr_stmt, True

    def block(self):
        self.expect("{")
        self.push()
        stmts = []
        while not self.at("}"):
            if self.peek().kind == "eof":
                self.fail_token(self.peek(), "expecting [}]")
            stmts.append(self.statement()[0])
        self.next()
        self.pop()
        if len(stmts) == 1:
            return stmts[0]
        stmts = tuple(stmts)

        def run(env):
            for s in stmts:
                s(env)
        run.count = len(stmts)
        return run

    def body(self):
        """A loop body with its statement count (for the loop counter)."""
        self.loop_depth += 1
        self.push()
        if self.at("{"):
            start = self.pos
            s = self.block()
            count = max(1, getattr(s, "count", 1))
        else:
            start = self.pos
            s = self.statement()[0]
            count = 1
        self.pop()
        self.loop_depth -= 1
        has_jump = any(t.kind == "kw" and t.value in ("break", "continue")
                       for t in self.toks[start:self.pos])
        return s, count, has_jump

    def declaration(self):
        off = self.peek().off
        tname, dims = self.parse_type()
        parts = []
        while True:
            name_tok = self.next()
            if name_tok.kind != "id":
                self.fail_token(name_tok, "expecting a variable name")
            init = None
            if self.accept("="):
                init = self.expression()
            slot = self.declare(name_tok.value, tname, dims, name_tok.off)
            parts.append((slot, init, name_tok.off))
            if not self.accept(","):
                break
        conv = self.converter(tname, dims)
        default = default_value(tname, dims)
        compiled = []
        for slot, init, o in parts:
            if init is None:
                def d(env, slot=slot, default=default):
                    env[slot] = default
            elif conv is None:
                def d(env, slot=slot, init=init):
                    env[slot] = init(env)
            else:
                def d(env, slot=slot, init=init, conv=conv, o=o):
                    env[slot] = conv(init(env), o)
            compiled.append(d)
        if len(compiled) == 1:
            return compiled[0]

        def decl(env):
            for d in compiled:
                d(env)
        return decl

    def converter(self, tname, dims, compound=False):
        if tname == "def" and not dims:
            return None
        if not dims and tname in NUMERIC_RANK:
            def conv(v, off, tname=tname):
                if type(v) is int and tname == "int":
                    return v
                return convert_number(v, tname, off, compound) if v is not None else \
                    _null_to_primitive(off)
            return conv

        if not dims and tname in _INSTANCE_CHECKS:
            check = _INSTANCE_CHECKS[tname]

            def conv(v, off, tname=tname):
                if v is None or check(v, type(v)):
                    return v
                return cast_value(v, tname, 0, off, explicit=False)
            return conv

        def conv(v, off, tname=tname, dims=dims):
            return cast_value(v, tname, dims, off, explicit=False)
        return conv

    def if_stmt(self):
        self.expect("if")
        self.expect("(")
        cond = self.expression()
        self.expect(")")
        self.push()
        then = self.statement()[0]
        self.pop()
        other = None
        if self.accept("else"):
            self.push()
            other = self.statement()[0]
            self.pop()
        off = self.peek().off

        if other is None:
            def run(env):
                c = cond(env)
                if c is True:
                    then(env)
                elif c is not False:
                    truthy(c, off)
        else:
            def run(env):
                c = cond(env)
                if c is True:
                    then(env)
                elif c is False:
                    other(env)
                else:
                    truthy(c, off)
        return run

    def loop_check(self, off):
        def check(env, count):
            rt = env[0]
            rt.loops += count
            if rt.loops > MAX_LOOP_COUNTER:
                raise runtime_error(
                    "painless_error",
                    "The maximum number of statements that can be executed in a loop has been reached.", off)
        return check

    def while_stmt(self):
        t = self.expect("while")
        self.expect("(")
        cond = self.expression()
        self.expect(")")
        body, count, has_jump = self.body()
        check = self.loop_check(t.off)

        def run(env):
            while truthy(cond(env), t.off):
                check(env, count)
                try:
                    body(env)
                except _Continue:
                    continue
                except _Break:
                    break
        return run

    def do_stmt(self, top):
        t = self.expect("do")
        body, count, _ = self.body()
        self.expect("while")
        self.expect("(")
        cond = self.expression()
        self.expect(")")
        self.end_statement(top)
        check = self.loop_check(t.off)

        def run(env):
            while True:
                check(env, count)
                try:
                    body(env)
                except _Continue:
                    pass
                except _Break:
                    break
                if not truthy(cond(env), t.off):
                    break
        return run

    def for_stmt(self):
        t = self.expect("for")
        self.expect("(")
        self.push()
        # for-each: for (TYPE x : e), for (def x in e), for (x in e)
        n = self.type_at()
        each = None
        if n and self.peek(n).kind == "id" and (self.at(":", n + 1) or self.at("in", n + 1)):
            tname, dims = self.parse_type()
            each = (tname, dims)
        elif self.peek().kind == "id" and self.at("in", 1):
            each = ("def", 0)
        if each is not None:
            name = self.next()
            self.next()  # ':' or 'in'
            it = self.expression()
            self.expect(")")
            slot = self.declare(name.value, each[0], each[1], name.off)
            conv = self.converter(*each)
            body, count, has_jump = self.body()
            self.pop()
            check = self.loop_check(t.off)

            off = t.off

            def run(env):
                rt = env[0]
                for v in iterate(it(env), off):
                    rt.loops += count
                    if rt.loops > MAX_LOOP_COUNTER:
                        check(env, 0)
                    env[slot] = v if conv is None else conv(v, off)
                    if has_jump:
                        try:
                            body(env)
                        except _Continue:
                            continue
                        except _Break:
                            break
                    else:
                        body(env)
            return run
        init = None
        if not self.at(";"):
            if self.is_declaration():
                init = self.declaration()
            else:
                exprs = [self.expression()]
                while self.accept(","):
                    exprs.append(self.expression())

                def init(env, exprs=exprs):
                    for e in exprs:
                        e(env)
        self.expect(";")
        cond = None if self.at(";") else self.expression()
        self.expect(";")
        updates = []
        if not self.at(")"):
            updates.append(self.expression())
            while self.accept(","):
                updates.append(self.expression())
        self.expect(")")
        body, count, has_jump = self.body()
        self.pop()
        check = self.loop_check(t.off)
        updates = tuple(updates)

        def run(env):
            if init is not None:
                init(env)
            while cond is None or truthy(cond(env), t.off):
                check(env, count)
                if has_jump:
                    try:
                        body(env)
                    except _Continue:
                        pass
                    except _Break:
                        break
                else:
                    body(env)
                for u in updates:
                    u(env)
        return run

    # -- expressions -------------------------------------------------------------
    def expression(self):
        return self.assignment()

    ASSIGN_OPS = {"=": None, "+=": op_add, "-=": op_sub, "*=": op_mul, "/=": op_div, "%=": op_rem,
                  "&=": op_and, "|=": op_or, "^=": op_xor, "<<=": op_shl, ">>=": op_shr, ">>>=": op_ushr}

    def assignment(self):
        start = self.pos
        left = self.conditional()
        t = self.peek()
        if t.kind == "op" and t.value in self.ASSIGN_OPS:
            self.pos = start
            lv = self.lvalue_expr()
            t = self.next()
            right = self.assignment()
            op = self.ASSIGN_OPS[t.value]
            return lv.assign(right, op, t.off)
        return left

    def lvalue_expr(self):
        start = self.pos
        self.building_lvalue = True
        try:
            node = self.postfix(lvalue=True)
        finally:
            self.building_lvalue = False
        if not isinstance(node, LValue):
            raise PainlessError("invalid assignment: cannot assign a value to this expression", self.toks[start].off)
        return node

    def conditional(self):
        cond = self.elvis()
        if self.at("?"):
            t = self.next()
            a = self.assignment()
            self.expect(":")
            b = self.assignment()

            def tern(env):
                c = cond(env)
                if c is True:
                    return a(env)
                if c is False:
                    return b(env)
                truthy(c, t.off)
            return tern
        return cond

    def elvis(self):
        left = self.logic_or()
        if self.at("?:"):
            self.next()
            right = self.elvis()

            def elv(env):
                v = left(env)
                return right(env) if v is None else v
            return elv
        return left

    def logic_or(self):
        left = self.logic_and()
        while self.at("||"):
            t = self.next()
            right = self.logic_and()

            def f(env, left=left, right=right, off=t.off):
                return truthy(left(env), off) or truthy(right(env), off)
            left = f
        return left

    def logic_and(self):
        left = self.bit_or()
        while self.at("&&"):
            t = self.next()
            right = self.bit_or()

            def f(env, left=left, right=right, off=t.off):
                return truthy(left(env), off) and truthy(right(env), off)
            left = f
        return left

    def binary_level(self, ops, nxt):
        left = nxt()
        while self.peek().kind == "op" and self.peek().value in ops:
            t = self.next()
            if t.value in UNSUPPORTED:
                self.fail_token(t)
            right = nxt()
            fn = ops[t.value]

            def f(env, left=left, right=right, fn=fn, off=t.off):
                return fn(left(env), right(env), off)
            left = f
        return left

    def bit_or(self):
        return self.binary_level({"|": op_or}, self.bit_xor)

    def bit_xor(self):
        return self.binary_level({"^": op_xor}, self.bit_and)

    def bit_and(self):
        return self.binary_level({"&": op_and}, self.equality)

    def equality(self):
        ops = {"==": op_eq, "!=": lambda a, b, off: not op_eq(a, b, off),
               "===": lambda a, b, off: a is b or (is_num(a) and is_num(b) and type(a) is type(b) and a == b),
               "!==": lambda a, b, off: not (a is b or (is_num(a) and is_num(b) and type(a) is type(b) and a == b)),
               "=~": None, "==~": None}
        return self.binary_level(ops, self.relational)

    def relational(self):
        left = self.shift()
        while True:
            t = self.peek()
            if t.kind == "op" and t.value in ("<", ">", "<=", ">="):
                self.next()
                right = self.shift()
                fn = {"<": op_lt, ">": op_gt, "<=": op_le, ">=": op_ge}[t.value]

                def f(env, left=left, right=right, fn=fn, off=t.off):
                    return fn(left(env), right(env), off)
                left = f
            elif t.kind == "kw" and t.value == "instanceof":
                self.next()
                if not self.type_at():
                    raise PainlessError("not a type [%s]" % self.peek().value, self.peek().off)
                tname, dims = self.parse_type()

                def f(env, left=left, tname=tname, dims=dims):
                    v = left(env)
                    return type(v) is JArray if dims else instance_of(v, tname)
                left = f
            else:
                return left

    def shift(self):
        return self.binary_level({"<<": op_shl, ">>": op_shr, ">>>": op_ushr}, self.additive)

    def additive(self):
        return self.binary_level({"+": op_add, "-": op_sub}, self.multiplicative)

    def multiplicative(self):
        return self.binary_level({"*": op_mul, "/": op_div, "%": op_rem}, self.unary)

    def unary(self):
        t = self.peek()
        if t.kind == "op":
            v = t.value
            if v in ("++", "--"):
                self.next()
                lv = self.lvalue_expr()
                one = 1
                return lv.assign(lambda env: one, op_add if v == "++" else op_sub, t.off)
            if v == "!":
                self.next()
                e = self.unary()
                return lambda env: not truthy(e(env), t.off)
            if v == "-":
                self.next()
                nt = self.peek()
                if nt.kind == "num":
                    # -2147483648 and friends are literals of their own.
                    self.next()
                    val = self.number(nt, negate=True)
                    return self.postfix_ops(lambda env: val)
                e = self.unary()

                def neg(env):
                    x = e(env)
                    r = numrank(x)
                    if r < 0:
                        raise runtime_error("class_cast_exception",
                                            "Cannot apply [-] operation to type [%s]." % type_name(x), t.off)
                    return _result(r, -x)
                return neg
            if v == "+":
                self.next()
                e = self.unary()
                return e
            if v == "~":
                self.next()
                e = self.unary()
                return lambda env: _result(_int_operands(e(env), 0, "~", t.off), ~int(e(env)))
            if v == "(":
                n = self.type_at(1)
                if n and self.at(")", n + 1):
                    nxt = self.peek(n + 2)
                    # A cast when a value follows, not an operator.
                    if nxt.kind in ("id", "num", "str") or (nxt.kind == "kw" and nxt.value in ("new", "true", "false", "null")) \
                            or (nxt.kind == "op" and nxt.value in ("(", "!", "~", "[")) \
                            or (nxt.kind == "op" and nxt.value == "-" and self.peek(1).value in PRIMITIVES):
                        self.next()
                        tname, dims = self.parse_type()
                        self.expect(")")
                        e = self.unary()
                        return lambda env: cast_value(e(env), tname, dims, t.off, explicit=True)
        return self.postfix()

    def number(self, t, negate=False):
        text, kind = t.value
        try:
            if isinstance(text, int):
                v = -text if negate else text
                if kind == "long":
                    return wrap64(v)
                if v > 0xFFFFFFFF or v < -0x80000000:
                    raise PainlessError("invalid int constant [%s]" % text, t.off)
                return wrap32(v)
            if kind in ("double", "float"):
                v = float(text)
                v = -v if negate else v
                if kind == "float":
                    return Float(to_float32(v))
                return v
            v = int(text)
            v = -v if negate else v
            if kind == "long":
                if not -2 ** 63 <= v < 2 ** 63:
                    raise PainlessError("invalid long constant [%s]" % text, t.off)
                return Long(v)
            if not -2 ** 31 <= v < 2 ** 31:
                raise PainlessError("invalid int constant [%s]" % text, t.off)
            return v
        except ValueError:
            raise PainlessError("invalid number [%s]" % text, t.off)

    def postfix(self, lvalue=False):
        node = self.primary()
        return self.postfix_ops(node, lvalue)

    def postfix_ops(self, node, lvalue=False):
        while True:
            t = self.peek()
            if t.kind != "op":
                break
            v = t.value
            if v in (".", "?."):
                self.next()
                name = self.next()
                if name.kind not in ("id", "kw"):
                    self.fail_token(name, "expecting a member name")
                safe = v == "?."
                if self.at("("):
                    args = self.arguments()
                    node = self.method_call(node, name.value, args, safe, name.off)
                else:
                    node = MemberLV(self._value(node), name.value, safe, name.off)
                continue
            if v == "[":
                self.next()
                idx = self.expression()
                self.expect("]")
                node = IndexLV(self._value(node), idx, t.off)
                continue
            if v in ("++", "--") and isinstance(node, LValue):
                self.next()
                node = node.post_inc(op_add if v == "++" else op_sub, t.off)
                continue
            if v in UNSUPPORTED:
                self.fail_token(t)
            break
        if lvalue:
            return node
        return self._value(node)

    @staticmethod
    def _value(node):
        return node.get if isinstance(node, LValue) else node

    def arguments(self):
        self.expect("(")
        args = []
        if not self.at(")"):
            args.append(self.expression())
            while self.accept(","):
                args.append(self.expression())
        self.expect(")")
        return tuple(args)

    def method_call(self, target, name, args, safe, off):
        target = self._value(target)
        if getattr(target, "static_class", None):
            cls = target.static_class
            member = STATICS.get(cls, {}).get(name)
            if not callable(member):
                raise PainlessError("unknown static method [%s] for class [%s]" % (name, cls), off)

            if len(args) == 1:
                a0 = args[0]

                def call_static1(env):
                    try:
                        return member(off, a0(env))
                    except TypeError:
                        raise runtime_error("illegal_argument_exception",
                                            "bad arguments to [%s.%s/%d]" % (cls, name, len(args)), off)
                return call_static1

            def call_static(env):
                try:
                    return member(off, *[a(env) for a in args])
                except TypeError:
                    raise runtime_error("illegal_argument_exception",
                                        "bad arguments to [%s.%s/%d]" % (cls, name, len(args)), off)
            return call_static
        n = len(args)
        methods = METHODS
        if n == 0:
            def call(env):
                obj = target(env)
                table = methods.get(type(obj))
                if table is not None:
                    fn = table.get(name)
                    if fn is not None:
                        try:
                            return fn(obj, off)
                        except TypeError:
                            pass
                if obj is None and safe:
                    return None
                return call_method(obj, name, (), off)
        elif n == 1:
            a0 = args[0]

            def call(env):
                obj = target(env)
                arg = a0(env)
                table = methods.get(type(obj))
                if table is not None:
                    fn = table.get(name)
                    if fn is not None:
                        try:
                            return fn(obj, off, arg)
                        except TypeError:
                            pass
                if obj is None and safe:
                    return None
                return call_method(obj, name, (arg,), off)
        elif n == 2:
            a0, a1 = args

            def call(env):
                obj = target(env)
                x, y = a0(env), a1(env)
                table = methods.get(type(obj))
                if table is not None:
                    fn = table.get(name)
                    if fn is not None:
                        try:
                            return fn(obj, off, x, y)
                        except TypeError:
                            pass
                if obj is None and safe:
                    return None
                return call_method(obj, name, (x, y), off)
        else:
            def call(env):
                obj = target(env)
                if obj is None and safe:
                    return None
                return call_method(obj, name, tuple(a(env) for a in args), off)
        return call

    def primary(self):
        t = self.next()
        k = t.kind
        if k == "num":
            v = self.number(t)
            return lambda env: v
        if k == "str":
            s = t.value
            return lambda env: s
        if k == "kw":
            v = t.value
            if v == "true":
                return lambda env: True
            if v == "false":
                return lambda env: False
            if v == "null":
                return lambda env: None
            if v == "new":
                return self.new_expr(t)
            self.fail_token(t)
        if k == "id":
            name = t.value
            slot = self.scope.lookup(name)
            if slot is not None:
                return VarLV(slot, self.slot_types.get(slot, ("def", 0)), self, t.off)
            if name in STATIC_CLASSES:
                cls = name
                if self.at(".") and self.peek(1).kind == "id" and not self.at("(", 2):
                    self.next()
                    member_tok = self.next()
                    member = STATICS.get(cls, {}).get(member_tok.value)
                    if member is None or callable(member):
                        raise PainlessError("unknown static field [%s] for class [%s]"
                                            % (member_tok.value, cls), member_tok.off)
                    return lambda env: member

                def static_ref(env):
                    raise runtime_error("illegal_argument_exception", "class used as a value", t.off)
                static_ref.static_class = cls
                return static_ref
            if name in PRIMITIVES or name in CLASSES:
                raise PainlessError("invalid use of type [%s]" % name, t.off)
            raise PainlessError("cannot resolve symbol [%s]" % name, t.off)
        if k == "op":
            v = t.value
            if v == "(":
                e = self.expression()
                self.expect(")")
                return e
            if v == "[":
                return self.collection_literal(t)
        self.fail_token(t)

    def collection_literal(self, t):
        if self.accept(":"):
            self.expect("]")
            return lambda env: JMap()
        if self.accept("]"):
            return lambda env: JList()
        first = self.expression()
        if self.accept(":"):
            pairs = [(first, self.expression())]
            while self.accept(","):
                k = self.expression()
                self.expect(":")
                pairs.append((k, self.expression()))
            self.expect("]")

            def mk_map(env):
                m = JMap()
                for k, v in pairs:
                    m[k(env)] = v(env)
                return m
            return mk_map
        items = [first]
        while self.accept(","):
            items.append(self.expression())
        self.expect("]")
        return lambda env: JList(i(env) for i in items)

    def new_expr(self, t):
        nt = self.peek()
        if nt.kind != "id":
            self.fail_token(nt, "expecting a type")
        name = self.next().value
        if self.at("["):
            if name not in PRIMITIVES and name not in CLASSES:
                raise PainlessError("cannot resolve type [%s]" % name, nt.off)
            sizes = []
            dims = 0
            while self.accept("["):
                dims += 1
                if self.at("]"):
                    self.next()
                    continue
                sizes.append(self.expression())
                self.expect("]")
            if not sizes:
                self.expect("{")
                items = []
                if not self.at("}"):
                    items.append(self.expression())
                    while self.accept(","):
                        items.append(self.expression())
                self.expect("}")
                elem = name if dims == 1 else "def"

                def mk_init(env):
                    arr = JArray([], elem)
                    for i in items:
                        v = i(env)
                        arr.append(convert_number(v, elem, t.off, False) if elem in NUMERIC_RANK else v)
                    return arr
                return mk_init
            fill = default_value(name, dims - 1)
            elem = name if dims == 1 else "def"
            size = sizes[0]

            def mk_array(env):
                n = size(env)
                if not (type(n) is int):
                    n = convert_number(n, "int", t.off, False)
                if n < 0:
                    raise runtime_error("negative_array_size_exception", str(n), t.off)
                return JArray([fill] * n, elem)
            return mk_array
        ctor = CONSTRUCTORS.get(name)
        if ctor is None:
            raise PainlessError("cannot resolve type [%s] for constructor" % name, nt.off)
        args = self.arguments()
        return lambda env: ctor(t.off, *[a(env) for a in args])


def _null_to_primitive(off):
    raise runtime_error("null_pointer_exception", "Cannot unbox null value", off)


class LValue:
    def assign(self, right, op, off):
        raise NotImplementedError

    def post_inc(self, op, off):
        raise NotImplementedError


class VarLV(LValue):
    def __init__(self, slot, stype, compiler, off):
        self.slot = slot
        self.off = off
        slot_ = slot
        self.get = lambda env: env[slot_]
        self.conv_plain = compiler.converter(*stype)
        self.conv_compound = compiler.converter(stype[0], stype[1], compound=True)

    def assign(self, right, op, off):
        slot = self.slot
        if op is None:
            conv = self.conv_plain
            if conv is None:
                def f(env):
                    v = env[slot] = right(env)
                    return v
            else:
                def f(env):
                    v = env[slot] = conv(right(env), off)
                    return v
            return f
        conv = self.conv_compound

        def g(env):
            v = op(env[slot], right(env), off)
            if conv is not None:
                v = conv(v, off)
            env[slot] = v
            return v
        return g

    def post_inc(self, op, off):
        slot = self.slot
        conv = self.conv_compound

        def f(env):
            old = env[slot]
            v = op(old, 1, off)
            env[slot] = v if conv is None else conv(v, off)
            return old
        return f


class MemberLV(LValue):
    def __init__(self, target, name, safe, off):
        self.target = target
        self.name = name
        t, n = target, name

        if safe:
            def get(env):
                obj = t(env)
                return None if obj is None else get_field(obj, n, off)
        else:
            def get(env):
                obj = t(env)
                if type(obj) is JMap:
                    return obj.get(n)
                return get_field(obj, n, off)
        self.get = get

    def assign(self, right, op, off):
        t, n = self.target, self.name

        def f(env):
            obj = t(env)
            v = right(env) if op is None else op(get_field(obj, n, off), right(env), off)
            set_field(obj, n, v, off)
            return v
        return f

    def post_inc(self, op, off):
        t, n = self.target, self.name

        def f(env):
            obj = t(env)
            old = get_field(obj, n, off)
            set_field(obj, n, op(old, 1, off), off)
            return old
        return f


class IndexLV(LValue):
    def __init__(self, target, idx, off):
        self.target = target
        self.idx = idx
        t, i = target, idx

        def get(env):
            obj = t(env)
            if type(obj) is JMap:
                return obj.get(i(env))
            return get_index(obj, i(env), off)
        self.get = get

    def assign(self, right, op, off):
        t, i = self.target, self.idx

        def f(env):
            obj = t(env)
            k = i(env)
            v = right(env) if op is None else op(get_index(obj, k, off), right(env), off)
            set_index(obj, k, v, off)
            return v
        return f

    def post_inc(self, op, off):
        t, i = self.target, self.idx

        def f(env):
            obj = t(env)
            k = i(env)
            old = get_index(obj, k, off)
            set_index(obj, k, op(old, 1, off), off)
            return old
        return f


# ---------------------------------------------------------------------------
# Public entry points


class Script:
    """A compiled script; call run(**variables) with the declared variables."""

    def __init__(self, source, variables):
        self.source = source
        self.variables = tuple(variables)
        try:
            self._run = Compiler(source, self.variables).compile()
        except PainlessError as e:
            e.source = source
            raise
        except RecursionError:
            err = PainlessError("script is nested too deeply", 0)
            err.source = source
            raise err

    def run(self, *values):
        try:
            return self._run(values)
        except PainlessError as e:
            e.source = self.source
            raise
        except RecursionError:
            err = runtime_error("stack_overflow_error", "script recursed too deeply", 0)
            err.source = self.source
            raise err
        except (_Break, _Continue):
            err = runtime_error("illegal_state_exception", "jump outside of a loop", 0)
            err.source = self.source
            raise err
        except (TypeError, ValueError, AttributeError, KeyError, IndexError, OverflowError,
                ZeroDivisionError) as e:
            # A combination the subset does not model still fails as a script error.
            err = runtime_error("illegal_argument_exception", "%s: %s" % (type(e).__name__, e), 0)
            err.source = self.source
            raise err


_CACHE = {}


def compile_script(source, variables):
    """A compiled script, cached by source and variable names (as ES caches them)."""
    key = (source, tuple(variables))
    s = _CACHE.get(key)
    if s is None:
        if len(_CACHE) > 512:
            _CACHE.clear()
        s = _CACHE[key] = Script(source, variables)
    return s
