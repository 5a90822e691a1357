"""Compact notation for input properties and answer shapes of the catalog.

A property is written `name:type` with optional suffixes:
  `!`          required
  `=value`     default (converted to the property's type)
Types:
  s  string        u  string/uuid      i  integer/int64    i32 integer/int32
  n  number/double b  boolean          dt string/date-time email string/email
  uri string/uri   o  object           [s] [o] [n]  arrays of string/object/number
  e(a|b|c)         string with an enum
  ie(1|2)          integer with an enum
  s~REGEX          string with a pattern (no blanks in the pattern)
"""

import re

# Descriptions of properties that appear in many operations.
COMMON = {
    "projectId": "Project id",
    "runId": "Run id",
    "scenarioId": "Scenario id",
    "reportId": "Report id",
    "datasetId": "Dataset id",
    "environmentId": "Environment id",
    "testConfigId": "Test configuration id",
    "recordingId": "Recording id",
    "scheduleId": "Schedule id",
    "groupId": "Group id",
    "userId": "User id",
    "roleId": "Role id",
    "memberId": "Member id",
    "targetId": "Target id",
    "fragmentId": "Fragment id",
    "integrationId": "Integration id",
    "connectionId": "APM connection id",
    "checkId": "Synthetic check id",
    "incidentId": "Incident id",
    "templateId": "Report template id",
    "conversationId": "Conversation id",
    "memoryId": "Memory id",
    "ruleId": "Rule id",
    "destinationId": "Notification destination id",
    "deliveryId": "Delivery id",
    "subscriptionId": "Subscription id",
    "notificationId": "Notification id",
    "statusPageId": "Status page id",
    "serviceAccountId": "Service account id",
    "tokenId": "Token id",
    "sessionId": "Session id",
    "invitationId": "Invitation id",
    "invoiceId": "Invoice id",
    "requestId": "Request id",
    "approvalId": "Approval id",
    "domainId": "Domain id",
    "extensionId": "Extension id",
    "actionId": "Action id",
    "queryId": "Query id",
    "secretId": "Secret id",
    "uploadId": "Upload id (from upload create)",
    "cursor": "Cursor from the nextCursor of the previous page",
    "limit": "Largest number of items in one page",
    "name": "Name",
    "description": "Description",
    "query": "Search text",
    "search": "Only items whose name contains this text",
    "from": "Start of the time range (RFC 3339)",
    "to": "End of the time range (RFC 3339)",
    "since": "Only items at or after this time (RFC 3339)",
    "until": "Only items before this time (RFC 3339)",
    "enabled": "Whether it is active",
    "tags": "Tags",
    "labels": "Labels as key and value pairs",
    "version": "Scenario version number (default: the latest version)",
    "metric": "Metric name, for example http_req_duration",
    "email": "Email address",
    "comment": "Comment for the audit log",
    "reason": "Reason, kept in the audit log",
    "locale": "Language of the text, for example en or de",
    "slug": "Short name used in links",
    "timezone": "IANA time zone, for example Europe/Berlin",
    "baseRunId": "Run id to compare against",
    "compareRunId": "Run id to compare with",
    "expiresAt": "Expiry time (RFC 3339)",
    "status": "Only items in this status",
    "severity": "Only items of this severity",
    "url": "URL",
}

# Pieces of common property schemas beyond type and description.
LENGTHS = {
    "name": (1, 200),
    "description": (0, 2000),
    "comment": (0, 500),
    "reason": (0, 500),
    "query": (1, 500),
    "search": (1, 200),
    "slug": (1, 63),
}

# Element schemas for arrays of objects and shapes of object properties.
NESTED = {
    "locations": {
        "type": "object",
        "additionalProperties": False,
        "required": ["country", "percent"],
        "properties": {
            "country": {"type": "string", "description": "Country code (ISO 3166-1 alpha-2) or builtin"},
            "percent": {"type": "integer", "description": "Share of the virtual users", "minimum": 1, "maximum": 100},
        },
    },
    "thresholds": {
        "type": "object",
        "additionalProperties": False,
        "required": ["metric", "expression"],
        "properties": {
            "metric": {"type": "string", "description": "Metric name"},
            "expression": {"type": "string", "description": "Condition, for example p(95)<500"},
            "abortOnFail": {"type": "boolean", "description": "Stop the run when the threshold fails"},
        },
    },
    "stages": {
        "type": "object",
        "additionalProperties": False,
        "required": ["duration", "target"],
        "properties": {
            "duration": {"type": "string", "description": "Length of the stage, for example 2m"},
            "target": {"type": "integer", "description": "Virtual users at the end of the stage", "minimum": 0},
        },
    },
    "variables": {
        "type": "object",
        "description": "Names mapped to values",
        "additionalProperties": {"type": "string"},
    },
    "labels": {
        "type": "object",
        "description": "Keys mapped to values",
        "additionalProperties": {"type": "string"},
        "maxProperties": 50,
    },
    "headers": {
        "type": "object",
        "description": "Header names mapped to values",
        "additionalProperties": {"type": "string"},
    },
    "filters": {
        "type": "object",
        "description": "Tag names mapped to the values to keep",
        "additionalProperties": {"type": "string"},
    },
    "assertions": {
        "type": "object",
        "additionalProperties": False,
        "required": ["kind", "expected"],
        "properties": {
            "kind": {"type": "string", "enum": ["status", "latency", "body", "header"], "description": "What is checked"},
            "expected": {"type": "string", "description": "Expected value or condition"},
        },
    },
    "rules": {
        "type": "object",
        "additionalProperties": False,
        "properties": {
            "match": {"type": "string", "description": "Pattern of the matched requests"},
            "action": {"type": "string", "enum": ["include", "exclude", "correlate"], "description": "What happens to matched requests"},
        },
    },
    "members": {
        "type": "object",
        "additionalProperties": False,
        "required": ["userId", "role"],
        "properties": {
            "userId": {"type": "string", "description": "User id"},
            "role": {"type": "string", "description": "Role in the project"},
        },
    },
    "channels": {
        "type": "object",
        "additionalProperties": False,
        "properties": {
            "email": {"type": "boolean", "description": "By email"},
            "inApp": {"type": "boolean", "description": "In the web interface"},
            "push": {"type": "boolean", "description": "To the destinations of the organization"},
        },
    },
}

_PROP = re.compile(r"^([A-Za-z][A-Za-z0-9]*):([^!=]+?)(!?)(?:=(.*))?$")


def humanize(name):
    words = re.sub(r"([a-z0-9])([A-Z])", r"\1 \2", name).split()
    text = " ".join(w if w.isupper() and len(w) > 1 else w.lower() for w in words)
    return text[:1].upper() + text[1:]


def _type_schema(kind, name):
    if kind == "s":
        return {"type": "string"}
    if kind == "u":
        return {"type": "string", "format": "uuid"}
    if kind == "i":
        return {"type": "integer", "format": "int64"}
    if kind == "i32":
        return {"type": "integer", "format": "int32"}
    if kind == "n":
        return {"type": "number", "format": "double"}
    if kind == "b":
        return {"type": "boolean"}
    if kind == "dt":
        return {"type": "string", "format": "date-time"}
    if kind == "email":
        return {"type": "string", "format": "email"}
    if kind == "uri":
        return {"type": "string", "format": "uri"}
    if kind == "o":
        shape = NESTED.get(name)
        if shape and shape.get("type") == "object" and name not in ("locations", "thresholds", "stages", "assertions", "rules", "members"):
            return dict(shape)
        return {"type": "object", "additionalProperties": True}
    if kind in ("[s]", "[o]", "[n]"):
        item = {"[s]": "string", "[o]": "object", "[n]": "number"}[kind]
        items = {"type": item}
        if item == "object" and name in NESTED:
            items = dict(NESTED[name])
        schema = {"type": "array", "items": items}
        if item == "string":
            schema["uniqueItems"] = True
        return schema
    if kind.startswith("e(") and kind.endswith(")"):
        return {"type": "string", "enum": kind[2:-1].split("|")}
    if kind.startswith("ie(") and kind.endswith(")"):
        return {"type": "integer", "format": "int32", "enum": [int(v) for v in kind[3:-1].split("|")]}
    if kind.startswith("s~"):
        return {"type": "string", "pattern": kind[2:]}
    raise ValueError(f"unknown type {kind!r} of {name}")


def _convert_default(schema, text):
    t = schema["type"]
    if t == "integer":
        return int(text)
    if t == "number":
        return float(text)
    if t == "boolean":
        return {"true": True, "false": False}[text]
    return text


def prop(entry, descriptions):
    m = _PROP.match(entry)
    if not m:
        raise ValueError(f"bad property {entry!r}")
    name, kind, required, default = m.groups()
    schema = _type_schema(kind, name)
    desc = descriptions.get(name) or COMMON.get(name)
    if desc is None:
        if name.endswith("Id") and schema.get("format") == "uuid":
            desc = humanize(name[:-2]) + " id"
        elif name.endswith("Ids"):
            desc = humanize(name[:-3]) + " ids"
        else:
            desc = humanize(name)
    schema["description"] = desc
    if schema["type"] == "string" and "enum" not in schema and "format" not in schema and "pattern" not in schema:
        lo, hi = LENGTHS.get(name, (None, None))
        if hi is not None:
            if lo:
                schema["minLength"] = lo
            schema["maxLength"] = hi
    if name == "limit" and schema["type"] == "integer":
        schema["minimum"] = 1
        schema["maximum"] = 200
    if default is not None:
        schema["default"] = _convert_default(schema, default)
    example = example_of(name, schema)
    if example is not None:
        schema["examples"] = [example]
    return name, schema, bool(required)


STRING_EXAMPLES = {
    "name": "Checkout under load", "title": "Checkout under load", "email": "ana@example.com",
    "slug": "shop-load-tests", "hostname": "api.example.com", "timezone": "Europe/Berlin", "locale": "en",
    "metric": "http_req_duration", "expression": "p(95)<500", "cron": "0 3 * * 1-5", "duration": "10m",
    "durationOverride": "10m", "gracefulStop": "30s", "country": "DE", "currency": "eur", "plan": "team",
    "query": "ramp-up stages", "search": "checkout", "requestName": "POST /api/cart", "selector": "#submit",
    "key": "Enter", "baseUrl": "https://shop.example.com", "description": "Load test of the checkout flow",
    "filename": "users.csv", "contentType": "text/csv", "sha256": "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
    "traceId": "4bf92f3577b34da6a3ce929d0e0e4736", "commitSha": "1f2e3d4c", "branch": "main", "version": "5.1.1",
    "code": "threshold_failed", "message": "Threshold p(95)<500 failed", "target": "https://shop.example.com/health",
    "endpoint": "https://hooks.example.com/ferrovane", "startUrl": "https://shop.example.com/", "path": "flows/checkout",
    "userAgent": "Mozilla/5.0 (X11; Linux x86_64)", "label": "Login done", "note": "Release 5.1 check",
    "notes": "Release 5.1 check", "comment": "Approved for the release window", "reason": "Release freeze",
    "source": "export default function () { http.get('https://shop.example.com/') }", "text": "ana@example.com",
    "content": "The checkout service runs behind a CDN", "topic": "run.finished", "action": "run.start",
    "serviceCode": "script_review", "summary": "Help with a soak test of the payment service",
    "unit": "ms", "prefix": "fv_live_3x", "link": "https://app.ferrovane.io/app/projects/p/runs/r",
}


def example_of(name, schema):
    """A realistic example value for a member, or None."""
    t, fmt = schema.get("type"), schema.get("format")
    if "enum" in schema or "pattern" in schema and name not in STRING_EXAMPLES:
        return None
    if fmt == "uuid":
        import hashlib
        h = hashlib.md5(name.encode()).hexdigest()
        return f"{h[:8]}-{h[8:12]}-4{h[13:16]}-a{h[17:20]}-{h[20:32]}"
    if fmt == "date-time":
        return "2026-03-01T14:05:09Z"
    if t == "integer":
        for suffix, value in (("Ms", 250), ("Seconds", 300), ("Minutes", 60), ("Hours", 24), ("Days", 30),
                              ("Cents", 4900), ("Bytes", 1048576), ("Percent", 80), ("Count", 42)):
            if name.endswith(suffix):
                return value
        return {"number": 12, "version": 3, "limit": 50, "virtualUsers": 50, "maxVUs": 50, "percent": 60,
                "rows": 20, "quantity": 1, "status": 200, "port": 8080}.get(name, 10)
    if t == "number":
        return 312.5 if name.endswith("Ms") else 0.95
    if t == "string":
        return STRING_EXAMPLES.get(name)
    return None


def object_schema(entries, descriptions=None):
    """An input or answer object schema from property entries (a string)."""
    descriptions = descriptions or {}
    props, required = {}, []
    for entry in entries.split():
        name, schema, req = prop(entry, descriptions)
        if name in props:
            raise ValueError(f"property {name} given twice")
        props[name] = schema
        if req:
            required.append(name)
    schema = {"type": "object", "additionalProperties": False}
    if props:
        schema["properties"] = props
    if required:
        schema["required"] = sorted(required)
    return schema
