#!/usr/bin/env python3
"""Recomputes the figures of api/catalog/catalog.json and prints every one
that does not hold, with the difference. Exit status 1 when one fails.

Usage: tools/catalog/check.py [catalog.json]
"""

import collections
import json
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# Every operation by domain; names after "|" are not commands.
DOMAINS = """
ai: assistant_get conversation_delete conversation_get conversation_list conversation_update memory_create memory_delete memory_list memory_update redaction_rule_create redaction_rule_delete redaction_rule_list | analysis_send assistant_update confirmation_decide confirmation_mismatch conversation_create message_send run_cancel tokens_admit tokens_settle
analysis: breakdown breakpoint compare detect_regressions explain_slow_request heatmap histogram regressions timings transactions web_vitals
api_token: list revoke | create
apm: get_trace run_summary
apm_connection: create delete list test update
approval: cancel decide list policy_get policy_update request revoke
article: public_get public_index public_list | public_asset
article_category: public_list
audit: list | export
auth: | login logout oidc_callback oidc_providers oidc_start
baseline: delete list set
billing: access balance pay_due | portal_session webhook_receive
billing_profile: get update
checkout: estimate get start
cli: release_get
credit_note: | download
dataset: create delete get list preview update
docs: | search_scripting
domain: add check_target list policy_get policy_update remove verify
environment: create delete duplicate get list update
expert_access: active revoke | grant
expert_assignment: list
expert_quote: decline | accept
expert_request: cancel create get list
expert_service: list
extension: action_list list register update | action_create action_delete action_update
fragment: create delete get list update
grant: list
group: create delete get list member_add member_list member_remove update
guide: page_get page_list search
incident: explain get list
integration: create dashboard delete list test update
invitation: list revoke | accept link lookup
invoice: get list | download
lead: | submit
legal_document: public_get public_list
location: list
maintenance: cancel create list update
me: login_history update_preferences | change_password
metrics: exemplars list query summary
mfa: status | activate disable enroll verify
notification: delivery_get delivery_list delivery_replay destination_delete destination_get destination_list destination_set_enabled destination_test list mark_read org_rule_create org_rule_delete org_rule_list org_rule_update preferences_get preferences_set project_rule_create project_rule_delete project_rule_list project_rule_update subscribe subscription_update subscriptions_list topics unread_count unsubscribe | destination_create destination_rotate_secret destination_update unsubscribe_info unsubscribe_token
organization: cancel_deletion create_self delete get transfer_ownership update
password_reset: | complete
permission: matrix simulate
plan: catalog feature_offers
policy: get update
privacy: export_delete export_list export_request | delete_account export_download
project: create delete get group_add group_list group_remove group_update list member_add member_list member_remove member_update readiness_get target_add target_list target_remove update
quota: clear list set
recording: add_marker analysis analyze browser_back browser_click browser_navigate browser_press browser_scroll browser_select browser_snapshot browser_type capture_screenshot delete generate get list requests source_addresses start stop update_rules validate validation | export_har proxy_access proxy_ca release_control screenshot take_control
refund: list request
report: analyze delete generate get list share_list share_revoke template_create template_delete template_list template_update | download run_export share_create shared_download shared_get
role: create delete list update
run: compare_trace debug egress_ips error_sample error_samples errors estimate get list logs policy_get policy_update preflight preflight_result samples start start_load stop trace warning_level_get warning_level_update | screenshot
runner_image: build create list
scenario: apply_fixes compile compile_draft create delete diff diff_draft duplicate examples get get_version import list list_versions patch_ir preview_fake_data read_part restore_version save_version suggest_fake_data update validate
schedule: create delete get list pause update
script: check
secret: delete list rotate_keys | create update
service_account: create delete disable enable get list token_revoke update | token_create token_rotate
session: current list revoke revoke_others switch_organization | stop_impersonation
settings: | icon_get logo_get notice
signup: options | resend start verify
site: public_config | security_txt
slo: delete report set
status_page: check_options create delete get list publish update | public_get
subscription: addon_set cancel cancel_change change_list change_plan change_preview get overage_disable overage_enable pause resume
sut: metrics
sut_query: create delete list update
synthetic: availability availability_bulk create_check delete_check execution get_check list_checks pause_check results run_check run_impact status update_check zones | evidence
system: info
test_config: create delete expand get list profiles update
tools: | load search
trial: start
ui: | ask highlight navigate open_panel
upload: | create
usage: overage report summary | export
user: activate change_role get invite list login_history remove reset_mfa session_list session_revoke suspend | impersonate reset_password
"""

DESTRUCTIVE_COMMANDS = set("""
ai.conversation_delete ai.memory_delete ai.redaction_rule_delete api_token.revoke apm_connection.delete baseline.delete
dataset.delete domain.remove environment.delete fragment.delete group.delete group.member_remove integration.delete
invitation.revoke maintenance.cancel notification.destination_delete notification.org_rule_delete
notification.project_rule_delete notification.unsubscribe organization.delete organization.transfer_ownership
privacy.export_delete project.delete project.group_remove project.member_remove project.target_remove recording.delete
refund.request report.delete report.share_revoke report.template_delete role.delete scenario.delete schedule.delete
secret.delete service_account.delete service_account.token_revoke session.revoke session.revoke_others slo.delete
status_page.delete subscription.cancel subscription.pause sut_query.delete synthetic.delete_check test_config.delete
user.remove user.reset_mfa user.session_revoke user.suspend""".split())
COSTLY_COMMANDS = set("""checkout.start recording.start recording.validate run.debug run.preflight run.start
runner_image.build subscription.addon_set subscription.change_plan subscription.overage_enable""".split())

RELIED_ON = {
    "run.start": ("POST", "/api/v1/projects/{projectId}/runs"),
    "run.get": ("GET", "/api/v1/projects/{projectId}/runs/{runId}"),
    "run.stop": ("POST", "/api/v1/projects/{projectId}/runs/{runId}/stop"),
    "run.preflight": ("POST", "/api/v1/projects/{projectId}/runs/preflight"),
    "run.preflight_result": ("GET", "/api/v1/projects/{projectId}/runs/{runId}/preflight"),
    "report.generate": ("POST", "/api/v1/projects/{projectId}/reports"),
    "report.download": ("GET", "/api/v1/projects/{projectId}/reports/{reportId}/download"),
    "report.run_export": ("GET", "/api/v1/projects/{projectId}/runs/{runId}/export"),
    "upload.create": ("POST", "/api/v1/uploads"),
    "system.info": ("GET", "/api/v1/system/info"),
    "session.current": ("GET", "/api/v1/session"),
}
RELIED_INPUTS = {
    "run.start": "projectId scenarioId version testConfigId environmentId preflightRunId preflightOverride virtualUsers locations durationOverride",
    "run.get": "projectId runId",
    "run.stop": "projectId runId mode",
    "run.preflight": "projectId scenarioId version testConfigId environmentId",
    "run.preflight_result": "projectId runId",
    "report.generate": "projectId runId",
    "report.download": "projectId reportId format table",
    "report.run_export": "projectId runId format",
    "upload.create": "filename",
}

RESERVED_FLAGS = ["help", "url", "token", "output", "yes", "input-json", "input-file", "stdio"]
WAIT_FLAGS = ["timeout", "poll", "junit", "summary-json", "report", "report-file", "report-format", "allow-no-verdict",
              "stop-on-timeout", "no-ci-summary", "no-live-view", "wait", "no-stop-on-interrupt", "preflight-if-required",
              "file"]


class Checker:
    def __init__(self):
        self.failures = []

    def equal(self, what, got, want):
        if got != want:
            if isinstance(got, int) and isinstance(want, int):
                self.failures.append(f"{what}: {got}, want {want} ({got - want:+d})")
            else:
                self.failures.append(f"{what}: got {got!r}, want {want!r}")

    def counts(self, what, got, want):
        for key in sorted(set(got) | set(want), key=str):
            self.equal(f"{what} {key}", got.get(key, 0), want.get(key, 0))

    def true(self, what, cond):
        if not cond:
            self.failures.append(what)


def kebab(name):
    out = []
    for i, ch in enumerate(name):
        if ch in "_.":
            out.append("-")
        elif ch.isupper():
            if i:
                out.append("-")
            out.append(ch.lower())
        else:
            out.append(ch)
    return "".join(out)


def kind_of(schema):
    if not isinstance(schema, dict):
        return ""
    t = schema.get("type")
    if isinstance(t, str):
        return t
    if isinstance(t, list):
        for x in t:
            if isinstance(x, str) and x != "null":
                return x
    return ""


def walk_schemas(schema, visit):
    if isinstance(schema, dict):
        visit(schema)
        for value in schema.values():
            walk_schemas(value, visit)
    elif isinstance(schema, list):
        for value in schema:
            walk_schemas(value, visit)


def check(doc):
    c = Checker()
    ops = doc["operations"]
    names = [o["name"] for o in ops]
    c.equal("version", doc.get("version"), 1)
    c.equal("operations", len(ops), 447)
    c.true("operations are not sorted by name in byte order", names == sorted(names, key=lambda n: n.encode()))
    c.equal("duplicate names", len(names) - len(set(names)), 0)

    want_names, no_command = set(), set()
    for line in DOMAINS.strip().splitlines():
        domain, rest = line.split(":", 1)
        commands, _, others = rest.partition("|")
        for op in commands.split():
            want_names.add(f"{domain}.{op}")
        for op in others.split():
            want_names.add(f"{domain}.{op}")
            no_command.add(f"{domain}.{op}")
    for missing in sorted(want_names - set(names)):
        c.failures.append(f"missing operation {missing}")
    for extra in sorted(set(names) - want_names):
        c.failures.append(f"unexpected operation {extra}")
    c.equal("domains", len({n.split(".")[0] for n in names}), 79)

    by_name = {o["name"]: o for o in ops}
    commands = [o for o in ops if o.get("tool") is True and not o.get("aiOnly", False)]
    command_names = {o["name"] for o in commands}
    c.equal("commands", len(commands), 367)
    c.equal("command domains", len({n.split(".")[0] for n in command_names}), 70)
    c.equal("tools", sum(1 for o in ops if o.get("tool") is True), 374)
    c.equal("assistant-only tools", sum(1 for o in ops if o.get("tool") is True and o.get("aiOnly")), 7)
    c.equal("not tools", sum(1 for o in ops if o.get("tool") is not True), 73)
    for n in sorted((set(names) - command_names) ^ no_command):
        c.failures.append(f"{n}: command status differs from the list")

    for o in ops:
        n = o["name"]
        c.true(f"{n}: name needs exactly one dot", n.count(".") == 1 and re.fullmatch(r"[a-z0-9_]+\.[a-z0-9_]+", n))
        c.equal(f"{n}: toolName", o.get("toolName"), n.replace(".", "_"))
        c.equal(f"{n}: operationId", o.get("operationId"), n.replace(".", "-"))
        for key in ("summary", "description", "scope", "effect", "http", "inputSchema", "outputSchema"):
            c.true(f"{n}: lacks {key}", key in o)
        c.true(f"{n}: summary is not one line", isinstance(o.get("summary"), str) and "\n" not in o["summary"] and o["summary"])
        c.true(f"{n}: aiOnly false written out", o.get("aiOnly", None) is not False)

    c.counts("scope", collections.Counter(o["scope"] for o in ops), {"project": 205, "org": 184, "public": 36, "user": 22})
    c.counts("effect", collections.Counter(o["effect"] for o in ops),
             {"read": 211, "write": 171, "destructive": 54, "costly": 11})
    c.equal("destructive commands", sorted(o["name"] for o in commands if o["effect"] == "destructive"),
            sorted(DESTRUCTIVE_COMMANDS))
    c.equal("costly commands", sorted(o["name"] for o in commands if o["effect"] == "costly"), sorted(COSTLY_COMMANDS))

    c.counts("method", collections.Counter(o["http"].get("method") or "none" for o in ops),
             {"GET": 178, "POST": 169, "DELETE": 44, "PATCH": 31, "PUT": 14, "none": 11})
    c.counts("status", collections.Counter(o["http"].get("status") for o in ops), {200: 363, 204: 49, 201: 22, 202: 2, 0: 11})
    c.equal("permission given", sum(1 for o in ops if o.get("permission")), 389)
    c.equal("feature given", sum(1 for o in ops if o.get("feature")), 81)
    c.equal("output file", sum(1 for o in ops if o["http"].get("output") == "file"), 18)
    c.equal("body stream", sum(1 for o in ops if o["http"].get("body") == "stream"), 3)
    for o in ops:
        h, n = o["http"], o["name"]
        if h.get("output") or h.get("body"):
            c.true(f"{n}: file operation is a tool", o.get("tool") is not True)
        if not h.get("method"):
            c.true(f"{n}: command without binding", n not in command_names)
            c.true(f"{n}: path or status without method", not h.get("path") and h.get("status") == 0)
            continue
        path = h.get("path", "")
        c.true(f"{n}: path {path} not below /api/v1/", path.startswith("/api/v1/"))
        if o["scope"] == "project":
            c.true(f"{n}: project operation outside /api/v1/projects/{{projectId}}",
                   path.startswith("/api/v1/projects/{projectId}"))
        c.true(f"{n}: bad status {h.get('status')}", h.get("status") in (200, 201, 202, 204))
        props = o["inputSchema"].get("properties", {})
        required = o["inputSchema"].get("required", [])
        for param in re.findall(r"\{([^}]*)\}", path):
            c.true(f"{n}: path parameter {param} is not letters and digits", re.fullmatch(r"[A-Za-z0-9]+", param))
            c.true(f"{n}: path parameter {param} is not a property", param in props)
            c.true(f"{n}: path parameter {param} is not required", param in required)
            p = props.get(param, {})
            if param.endswith("Id"):
                c.true(f"{n}: id {param} is not a uuid", p.get("format") == "uuid" or "pattern" in p)
        if o["http"].get("status") == 204:
            c.true(f"{n}: 204 with an answer schema", not o["outputSchema"].get("properties"))

    # Input schemas.
    types, items, formats = collections.Counter(), collections.Counter(), collections.Counter()
    flags = structured = empty = 0
    url_ops, upload_tools = set(), set()
    list_types, enum_numbers = [], {}
    for o in ops:
        n, schema = o["name"], o["inputSchema"]
        c.true(f"{n}: input schema is not an object schema",
               schema.get("type") == "object" and schema.get("additionalProperties") is False)
        props = schema.get("properties", {})
        for r in schema.get("required", []):
            c.true(f"{n}: required {r} is not a property", r in props)
        for pname, p in props.items():
            c.true(f"{n}: property {pname} is not lowerCamelCase", re.fullmatch(r"[a-z][A-Za-z0-9]*", pname))
            c.true(f"{n}: property {pname} lacks a description", isinstance(p.get("description"), str) and p["description"])
            types[kind_of(p)] += 1
            if "format" in p:
                formats[p["format"]] += 1
            if kind_of(p) == "array":
                items[kind_of(p.get("items"))] += 1
            if pname == "url":
                url_ops.add(n)
            if pname == "uploadId" and o.get("tool") is True:
                upload_tools.add(n)

        def visit(s, n=n):
            if isinstance(s.get("type"), list):
                list_types.append(n)
            if isinstance(s.get("enum"), list):
                for v in s["enum"]:
                    if not isinstance(v, str):
                        enum_numbers.setdefault(n, []).append(v)
        walk_schemas(props, visit)

        if n in command_names:
            seen = {}
            if not props:
                empty += 1
            for pname in sorted(props):
                p = props[pname]
                kind = kind_of(p)
                if kind == "array" and kind_of(p.get("items")) in ("", "array", "object") or kind in ("", "object"):
                    structured += 1
                    continue
                flags += 1
                flag = kebab(pname)
                if flag in RESERVED_FLAGS:
                    c.true(f"{n}: property {pname} takes the reserved flag --{flag}", flag == "url")
                    flag = "field-" + flag
                c.true(f"{n}: properties {seen.get(flag)} and {pname} give the flag --{flag}", flag not in seen)
                seen[flag] = pname
                if n == "run.start":
                    c.true(f"run.start: property {pname} collides with --{flag}", flag not in WAIT_FLAGS)
                if pname != "uploadId" and n in ("dataset.create", "scenario.import"):
                    c.true(f"{n}: property {pname} takes --file", flag != "file")

    c.counts("property type", types, {"string": 1098, "integer": 164, "array": 82, "object": 64, "boolean": 55, "number": 9})
    c.counts("array items", items, {"string": 47, "object": 34, "number": 1})
    c.counts("format", formats, {"uuid": 517, "int64": 163, "date-time": 53, "double": 9, "email": 3, "uri": 2, "int32": 1})
    c.equal("properties with a list as type", sorted(set(list_types)), [])
    c.equal("operations with non-text enum values", len(enum_numbers), 1)
    for n, values in enum_numbers.items():
        c.equal(f"{n}: enum numbers", sorted(values), [640, 1280, 1920])
        c.true(f"{n}: non-text enum on a command", n not in command_names)
    c.equal("property flags", flags, 1159)
    c.equal("structured fields", structured, 81)
    c.equal("commands without input properties", empty, 33)
    c.equal("operations with url", sorted(url_ops),
            ["apm_connection.create", "apm_connection.update", "domain.check_target", "recording.browser_navigate"])
    c.equal("tools with uploadId", sorted(upload_tools), ["dataset.create", "scenario.import"])

    # What the program relies on.
    for n, (method, path) in RELIED_ON.items():
        o = by_name.get(n)
        if not o:
            c.failures.append(f"missing {n}")
            continue
        c.equal(f"{n}: binding", (o["http"].get("method"), o["http"].get("path")), (method, path))
        for pname in RELIED_INPUTS.get(n, "").split():
            c.true(f"{n}: lacks input {pname}", pname in o["inputSchema"].get("properties", {}))
    for n in ("system.info", "session.current"):
        c.true(f"{n}: not a command", n in command_names)
    if "run.stop" in by_name:
        mode = by_name["run.stop"]["inputSchema"].get("properties", {}).get("mode", {})
        c.equal("run.stop mode", (mode.get("description"), mode.get("enum"), mode.get("default")),
                ("Stop mode", ["graceful", "immediate"], "graceful"))
    run_fields = {"id", "projectId", "number", "status", "verdict", "verdictReasons", "stopReason", "errorCode",
                  "thresholds", "warnings", "origin", "locations", "holding", "waitingForGenerator", "virtualUsers",
                  "maxVUs", "startedAt", "runningAt", "finishedAt", "preflight"}
    for n in ("run.get", "run.start", "run.preflight"):
        got = set(by_name.get(n, {}).get("outputSchema", {}).get("properties", {}))
        c.equal(f"{n}: run document members missing", sorted(run_fields - got), [])
    got = set(by_name.get("upload.create", {}).get("outputSchema", {}).get("properties", {}))
    c.equal("upload.create answer", sorted(got), sorted(["id", "filename", "contentType", "sizeBytes", "sha256", "expiresAt"]))
    for o in ops:
        out = o.get("outputSchema")
        c.true(f"{o['name']}: no outputSchema", isinstance(out, dict) and out.get("type"))
        props = out.get("properties", {}) if isinstance(out, dict) else {}
        if "items" in props and props["items"].get("type") == "array":
            c.true(f"{o['name']}: list answer without nextCursor", "nextCursor" in props)

    # Top-level registries.
    perms = doc.get("permissions", [])
    c.equal("permissions", len(perms), 96)
    perm_names = {p.get("name") for p in perms}
    for p in perms:
        c.true(f"permission {p.get('name')} incomplete", all(k in p for k in ("name", "scope", "description", "roles")))
    for o in ops:
        if o.get("permission"):
            c.true(f"{o['name']}: permission {o['permission']} not in the registry", o["permission"] in perm_names)
    features = doc.get("features", [])
    c.equal("features", len(features), 10)
    c.true("feature names must begin with feature.", all(f.startswith("feature.") for f in features))
    for o in ops:
        if o.get("feature"):
            c.true(f"{o['name']}: feature {o['feature']} not listed", o["feature"] in features)
    c.equal("meters", doc.get("meters"), ["ai_tokens", "recordings", "reports", "runs"])
    for o in ops:
        if "meter" in o:
            c.true(f"{o['name']}: unknown meter", o["meter"] in doc.get("meters", []))
    events = doc.get("events", [])
    c.equal("events", len(events), 99)
    types_ = {e.get("type") for e in events}
    c.equal("duplicate events", len(events) - len(types_), 0)
    for o in ops:
        for e in o.get("emits", []):
            c.true(f"{o['name']}: emits unknown event {e}", e in types_)
    return c.failures


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "api", "catalog", "catalog.json")
    with open(path, "rb") as f:
        raw = f.read()
    failures = check(json.loads(raw))
    for line in failures:
        print("FAIL", line)
    print(f"{path}: {len(raw)} bytes, {len(failures)} failing figures")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
