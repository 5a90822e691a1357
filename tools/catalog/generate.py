#!/usr/bin/env python3
"""Writes api/catalog/catalog.json from the operation table.

Usage: tools/catalog/generate.py [output]   (default: api/catalog/catalog.json)

The build does not run this script: its output is committed. Run
tools/catalog/check.py after every change.
"""

import copy
import json
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from operations import OPS  # noqa: E402
from resources import DESCRIPTIONS, PREFLIGHT_RESULT, RESOURCES, RUN_DOCUMENT, SHAPES  # noqa: E402
from domain_notes import NOTES  # noqa: E402
from schema_dsl import humanize, object_schema  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# Operations offered only to the platform's assistant.
AI_ONLY = {"docs.search_scripting", "tools.load", "tools.search", "ui.ask", "ui.highlight", "ui.navigate", "ui.open_panel"}

# Operations that are not tools: they need a browser session, answer with a
# file, are public pages of the web site, or serve the server itself.
NOT_TOOLS = {
    "ai.analysis_send", "ai.assistant_update", "ai.confirmation_decide", "ai.confirmation_mismatch",
    "ai.conversation_create", "ai.message_send", "ai.run_cancel", "ai.tokens_admit", "ai.tokens_settle",
    "api_token.create", "article.public_asset", "audit.export",
    "auth.login", "auth.logout", "auth.oidc_callback", "auth.oidc_providers", "auth.oidc_start",
    "billing.portal_session", "billing.webhook_receive", "credit_note.download", "expert_access.grant",
    "expert_quote.accept", "extension.action_create", "extension.action_delete", "extension.action_update",
    "invitation.accept", "invitation.link", "invitation.lookup", "invoice.download", "lead.submit",
    "me.change_password", "mfa.activate", "mfa.disable", "mfa.enroll", "mfa.verify",
    "notification.destination_create", "notification.destination_rotate_secret", "notification.destination_update",
    "notification.unsubscribe_info", "notification.unsubscribe_token", "password_reset.complete",
    "privacy.delete_account", "privacy.export_download",
    "recording.export_har", "recording.proxy_access", "recording.proxy_ca", "recording.release_control",
    "recording.screenshot", "recording.take_control",
    "report.download", "report.run_export", "report.share_create", "report.shared_download", "report.shared_get",
    "run.screenshot", "secret.create", "secret.update", "service_account.token_create", "service_account.token_rotate",
    "session.stop_impersonation", "settings.icon_get", "settings.logo_get", "settings.notice",
    "signup.resend", "signup.start", "signup.verify", "site.security_txt", "status_page.public_get",
    "synthetic.evidence", "upload.create", "usage.export", "user.impersonate", "user.reset_password",
}

DESTRUCTIVE = {
    "ai.conversation_delete", "ai.memory_delete", "ai.redaction_rule_delete", "api_token.revoke",
    "apm_connection.delete", "baseline.delete", "dataset.delete", "domain.remove", "environment.delete",
    "fragment.delete", "group.delete", "group.member_remove", "integration.delete", "invitation.revoke",
    "maintenance.cancel", "notification.destination_delete", "notification.org_rule_delete",
    "notification.project_rule_delete", "notification.unsubscribe", "organization.delete",
    "organization.transfer_ownership", "privacy.export_delete", "project.delete", "project.group_remove",
    "project.member_remove", "project.target_remove", "recording.delete", "refund.request", "report.delete",
    "report.share_revoke", "report.template_delete", "role.delete", "scenario.delete", "schedule.delete",
    "secret.delete", "service_account.delete", "service_account.token_revoke", "session.revoke",
    "session.revoke_others", "slo.delete", "status_page.delete", "subscription.cancel", "subscription.pause",
    "sut_query.delete", "synthetic.delete_check", "test_config.delete", "user.remove", "user.reset_mfa",
    "user.session_revoke", "user.suspend",
    # not commands
    "privacy.delete_account", "mfa.disable", "extension.action_delete", "service_account.token_rotate",
}

COSTLY = {
    "checkout.start", "recording.start", "recording.validate", "run.debug", "run.preflight", "run.start",
    "runner_image.build", "subscription.addon_set", "subscription.change_plan", "subscription.overage_enable",
    # not a command
    "ai.message_send",
}

FEATURE_OF_DOMAIN = {
    "ai": "feature.ai_assistant",
    "approval": "feature.approvals",
    "apm": "feature.apm",
    "apm_connection": "feature.apm",
    "audit": "feature.audit_log",
    "expert_access": "feature.expert_services",
    "expert_assignment": "feature.expert_services",
    "expert_quote": "feature.expert_services",
    "expert_request": "feature.expert_services",
    "role": "feature.custom_roles",
    "runner_image": "feature.custom_runner_images",
    "status_page": "feature.status_pages",
    "sut": "feature.sut_metrics",
    "sut_query": "feature.sut_metrics",
    "synthetic": "feature.synthetic_monitoring",
}
FEATURES = sorted(set(FEATURE_OF_DOMAIN.values()))

# Permission names that differ from <domain>.read / <domain>.write.
PERMISSION_OF_DOMAIN = {
    "analysis": "run", "apm": "apm", "apm_connection": "apm", "baseline": "scenario", "slo": "scenario",
    "metrics": "run", "sut": "apm", "sut_query": "apm", "incident": "synthetic", "maintenance": "synthetic",
    "expert_access": "expert", "expert_assignment": "expert", "expert_quote": "expert", "expert_request": "expert",
    "expert_service": "expert", "billing_profile": "billing", "checkout": "billing", "credit_note": "billing",
    "invoice": "billing", "refund": "billing", "subscription": "billing", "usage": "usage", "trial": "billing",
    "plan": "billing", "grant": "role", "permission": "role", "script": "scenario", "fragment": "scenario",
    "docs": "ai", "tools": "ai", "ui": "ai", "location": "run", "runner_image": "runner_image",
    "test_config": "scenario", "environment": "environment", "dataset": "dataset", "secret": "secret",
}
PERMISSION_OVERRIDES = {
    "project.delete": "project.delete",
    "project.create": "project.create",
    "organization.delete": "organization.delete",
    "organization.transfer_ownership": "organization.transfer",
    "upload.create": "upload.create",
    "run.start": "run.start", "run.debug": "run.start", "run.preflight": "run.start", "run.start_load": "run.start",
    "run.stop": "run.stop",
    "recording.start": "recording.write",
    "report.generate": "report.write",
    "report.share_create": "report.share", "report.share_revoke": "report.share", "report.share_list": "report.read",
    "user.impersonate": "user.impersonate",
    "role.create": "role.manage", "role.update": "role.manage", "role.delete": "role.manage",
    "run.policy_update": "policy.write", "run.policy_get": "policy.read",
    "run.warning_level_update": "policy.write", "run.warning_level_get": "policy.read",
    "approval.decide": "approval.decide", "approval.revoke": "approval.decide",
    "approval.policy_get": "policy.read", "approval.policy_update": "policy.write",
    "domain.policy_get": "policy.read", "domain.policy_update": "policy.write",
    "secret.rotate_keys": "secret.rotate",
    "service_account.token_create": "service_account.token", "service_account.token_revoke": "service_account.token",
    "service_account.token_rotate": "service_account.token",
    "subscription.change_plan": "billing.purchase", "subscription.addon_set": "billing.purchase",
    "checkout.start": "billing.purchase", "subscription.overage_enable": "billing.purchase",
    "billing.pay_due": "billing.purchase",
    "ai.tokens_admit": "ai.use", "ai.tokens_settle": "ai.use", "ai.message_send": "ai.use",
    "ai.conversation_create": "ai.use", "ai.run_cancel": "ai.use", "ai.analysis_send": "ai.use",
    "ai.confirmation_decide": "ai.use", "ai.confirmation_mismatch": "ai.use",
    "incident.explain": "ai.use", "report.analyze": "ai.use", "analysis.explain_slow_request": "ai.use",
    "user.invite": "user.invite", "invitation.link": "user.invite", "invitation.revoke": "user.invite",
}

# Registry entries no operation of the catalog asks for (the web interface's).
EXTRA_PERMISSIONS = [
    ("run.preflight_override", "project", "Start a run without the preflight the run policy requires"),
    ("run.export", "project", "Export the results of runs"),
    ("scenario.publish", "project", "Save versions of scenarios"),
    ("project.settings", "project", "Change the settings of a project"),
    ("member.read", "project", "See the members of a project"),
    ("dashboard.read", "project", "See the dashboards of a project"),
    ("dashboard.write", "project", "Change the dashboards of a project"),
    ("organization.read", "org", "See the organization"),
    ("organization.write", "org", "Change the organization"),
    ("billing.invoices", "org", "Download invoices and credit notes"),
    ("audit.export", "org", "Export the audit log"),
    ("sso.manage", "org", "Configure single sign-on"),
    ("scim.manage", "org", "Provision users and groups from an identity provider"),
    ("webhook.read", "org", "See webhook deliveries"),
    ("ai.admin", "org", "Configure the assistant"),
    ("support.contact", "org", "Open support cases"),
    ("project.archive", "project", "Archive and restore projects"),
    ("run.delete", "project", "Delete runs and their results"),
    ("report.template", "project", "Manage report templates"),
    ("recording.control", "project", "Take over the browser of a recording"),
    ("environment.secrets", "project", "See which secrets an environment uses"),
    ("user.read", "org", "See the users of the organization"),
    ("invoice.pay", "org", "Pay invoices"),
    ("notification.manage", "org", "Manage the notification destinations and rules"),
]

ROUTE_OF_RESOURCE = {
    "project": ("app.project", "app.projects"),
    "environment": ("app.project.environment", "app.project.environments"),
    "dataset": ("app.project.dataset", "app.project.datasets"),
    "scenario": ("app.project.scenario", "app.project.scenarios"),
    "testConfig": ("app.project.scenario.config", "app.project.scenario.configs"),
    "schedule": (None, "app.project.schedules"),
    "secret": (None, "app.project.secrets"),
    "projectTarget": (None, "app.project.targets"),
    "projectMember": (None, "app.project.members"),
    "recording": ("app.project.recording", "app.project.recordings"),
    "report": ("app.project.run.report", "app.project.reports"),
    "incident": ("app.project.incident", "app.project.incidents"),
    "check": ("app.project.check", "app.project.monitoring"),
    "execution": ("app.project.execution", None),
    "maintenanceWindow": ("app.project.maintenance", "app.project.maintenance"),
    "trace": ("app.project.trace", None),
    "notification": (None, "app.notifications"),
    "notificationRule": (None, "app.project.notifications"),
    "apiToken": (None, "app.settings.tokens"),
    "session": (None, "app.settings.security"),
    "privacyExport": (None, "app.settings.privacy"),
    "expertRequest": ("app.expert", "app.expert"),
}

CONSEQUENCES = {
    "project.member_add": ["access_granted"], "project.group_add": ["access_granted"],
    "project.member_update": ["access_changed"], "project.group_update": ["access_changed"],
    "group.member_add": ["access_granted"], "user.invite": ["access_granted"], "user.change_role": ["access_changed"],
    "expert_access.grant": ["access_granted", "data_shared_with_expert"], "invitation.link": ["access_granted"],
    "report.share_create": ["content_shared"], "status_page.publish": ["content_shared"],
    "api_token.create": ["credential_issued"], "service_account.token_create": ["credential_issued"],
    "service_account.token_rotate": ["credential_issued", "credential_revoked"],
    "api_token.revoke": ["credential_revoked"], "service_account.token_revoke": ["credential_revoked"],
    "session.revoke": ["session_ended"], "session.revoke_others": ["session_ended"], "user.session_revoke": ["session_ended"],
    "user.suspend": ["access_revoked", "session_ended"], "user.remove": ["access_revoked"],
    "project.member_remove": ["access_revoked"], "group.member_remove": ["access_revoked"],
    "checkout.start": ["payment"], "subscription.change_plan": ["payment"], "subscription.addon_set": ["payment"],
    "subscription.overage_enable": ["payment"], "billing.pay_due": ["payment"], "refund.request": ["payment"],
    "run.start": ["load_generated"], "run.debug": ["load_generated"], "run.preflight": ["load_generated"],
    "recording.validate": ["load_generated"], "synthetic.run_check": ["load_generated"],
    "organization.delete": ["data_deleted"], "project.delete": ["data_deleted"], "privacy.delete_account": ["data_deleted"],
    "integration.create": ["data_shared_externally"], "apm_connection.create": ["data_shared_externally"],
    "notification.destination_create": ["data_shared_externally"],
}

PAST = {
    "create": "created", "delete": "deleted", "update": "updated", "add": "added", "remove": "removed",
    "revoke": "revoked", "start": "started", "stop": "stopped", "cancel": "cancelled", "set": "set",
    "register": "registered", "duplicate": "duplicated", "import": "imported", "generate": "generated",
    "pause": "paused", "resume": "resumed", "enable": "enabled", "disable": "disabled", "verify": "verified",
    "decide": "decided", "request": "requested", "publish": "published", "invite": "invited",
    "suspend": "suspended", "activate": "activated", "build": "built", "replay": "replayed",
}

# Events the server emits on its own, by domain.
LIFECYCLE_EVENTS = [
    ("run.queued", "run"), ("run.preparing", "run"), ("run.running", "run"), ("run.finished", "run"),
    ("run.failed", "run"), ("run.aborted", "run"), ("run.threshold_failed", "run"), ("run.verdict_settled", "run"),
    ("synthetic.check_down", "synthetic"), ("synthetic.check_recovered", "synthetic"),
    ("incident.opened", "incident"), ("incident.resolved", "incident"),
    ("report.ready", "report"), ("report.failed", "report"),
    ("recording.ready", "recording"), ("recording.analysis_done", "recording"),
    ("quota.reached", "quota"), ("quota.warning", "quota"),
    ("billing.payment_failed", "billing"), ("billing.payment_succeeded", "billing"),
    ("subscription.trial_ending", "subscription"), ("schedule.run_skipped", "schedule"),
    ("domain.verification_failed", "domain"), ("privacy.export_ready", "privacy"),
    ("approval.expired", "approval"), ("expert_request.quoted", "expert_request"),
]
EVENT_COUNT = 99
PERMISSION_COUNT = 96

# Creations answered with 201 Created; other creations answer 200.
CREATED = {
    "api_token.create", "apm_connection.create", "dataset.create", "environment.create", "fragment.create",
    "group.create", "integration.create", "notification.destination_create", "project.create", "recording.start",
    "report.template_create", "role.create", "run.preflight", "run.start", "scenario.create", "schedule.create",
    "service_account.create", "status_page.create", "sut_query.create", "synthetic.create_check",
    "test_config.create", "upload.create",
}


def answer_schema(entry, description=None, owner=None, depth=0):
    schema = object_schema(entry, DESCRIPTIONS)
    schema["additionalProperties"] = True  # answers may grow members
    for name, member in schema.get("properties", {}).items():
        member.pop("minLength", None)
        member.pop("maxLength", None)
        member.pop("minimum", None)
        member.pop("maximum", None)
        member.pop("default", None)
        member.pop("uniqueItems", None)
        if name.endswith("Cents"):
            member["description"] = humanize(name[:-5]) + " in cents"
        if depth < 2:
            nest(owner, name, member, depth)
    if description:
        schema["description"] = description
    return schema


def nest(owner, name, member, depth):
    """Gives nested object members and array elements their shape."""
    target = member.get("items") if member.get("type") == "array" else member
    if not isinstance(target, dict) or target.get("type") != "object":
        return
    shape = SHAPES.get(f"{owner}.{name}", SHAPES.get(name))
    if shape:
        inner = answer_schema(shape, None, name, depth + 1)
        inner.pop("additionalProperties", None)
        target.update(inner)
        target.setdefault("additionalProperties", False)
    elif shape is None or shape == "":
        target["additionalProperties"] = True


def resource(name):
    schema = answer_schema(RESOURCES[name], humanize(name), name)
    props = schema["properties"]
    if "id" in props and "links" not in props and name != "upload":
        props["links"] = answer_schema(SHAPES["links"], "Addresses of the object: self in the API, web in the web interface")
    return schema


def output_schema(o, entry):
    out = entry.get("out")
    if out is None:
        return {"type": "object", "description": "No content (the answer has no body)", "additionalProperties": False}
    if out == "run":
        return copy.deepcopy(RUN_DOCUMENT)
    if out == "preflight":
        return copy.deepcopy(PREFLIGHT_RESULT)
    if out.startswith("file:"):
        return {"type": "string", "contentMediaType": out[5:], "description": "The file (not JSON)"}
    if out.startswith("R:"):
        return resource(out[2:])
    if out.startswith("L:"):
        item = resource(out[2:])
        return {
            "type": "object",
            "description": "One page of " + humanize(out[2:]).lower() + " items",
            "required": ["items"],
            "additionalProperties": False,
            "properties": {
                "items": {"type": "array", "description": DESCRIPTIONS["items"], "items": item},
                "nextCursor": {"type": "string", "description": DESCRIPTIONS["nextCursor"]},
            },
        }
    if out.startswith("O:"):
        return answer_schema(out[2:])
    raise ValueError(f"{o}: unknown answer {out}")


def verb_of(operation):
    return operation.split("_")[-1] if operation not in PAST else operation


def describe(entry, effect):
    return describe_operation(entry, effect) + " " + NOTES[entry["name"].split(".", 1)[0]]


def describe_operation(entry, effect):
    if entry.get("desc"):
        return entry["desc"]
    summary = entry["summary"]
    operation = entry["name"].split(".", 1)[1]
    out = entry.get("out") or ""
    text = summary + "."
    if out.startswith("L:"):
        text += (" Answers with one page of items; when nextCursor is not empty, pass it as cursor to read the next page.")
    elif out.startswith("file:"):
        text += " The answer is a file, not JSON."
    elif effect == "destructive":
        text += " This cannot be undone."
    elif operation.endswith("update") or operation.startswith("update"):
        text += " Only the fields given change; the others keep their value."
    elif operation.endswith("create") or operation in ("add", "register", "invite"):
        text += " Answers with the new object and its id."
    elif effect == "costly":
        text += " This uses paid capacity of the plan."
    return text


def build_operation(entry):
    name = entry["name"]
    domain, operation = name.split(".", 1)
    method, path = entry["method"], entry["path"]
    bound = method is not None

    # Inputs: path parameters are required properties of the schema.
    inputs = entry["inputs"].split()
    given = {p.split(":", 1)[0] for p in inputs}
    params = re.findall(r"\{([A-Za-z0-9]+)\}", path or "")
    for param in params:
        if param not in given:
            inputs.insert(0, f"{param}:u!")
            given.add(param)
    input_schema = object_schema(" ".join(inputs), entry.get("d"))
    for param in params:
        if param not in input_schema.get("required", []):
            raise ValueError(f"{name}: path parameter {param} must be required")

    effect = entry.get("effect")
    if name in DESTRUCTIVE:
        effect = "destructive"
    elif name in COSTLY:
        effect = "costly"
    elif effect is None:
        effect = "read" if method in ("GET", None) and not operation.endswith(("create", "update", "set")) else "write"
        if method is None and domain in ("ai",) and operation.startswith("tokens"):
            effect = "write"

    scope = entry.get("scope")
    if scope is None:
        scope = "project" if (path or "").startswith("/api/v1/projects/{projectId}") else "org"
        if not bound and "projectId" in given:
            scope = "project"
    if not bound and domain in ("ui", "tools", "docs"):
        scope = "project" if domain == "ui" else "org"

    status = 201 if name in CREATED else entry.get("st")
    if status is None:
        status = 0 if not bound else (204 if entry.get("out") is None else 200)

    doc = {
        "name": name,
        "toolName": name.replace(".", "_"),
        "operationId": name.replace(".", "-"),
        "tool": name not in NOT_TOOLS,
        "summary": entry["summary"],
        "description": describe(entry, effect),
        "scope": scope,
        "effect": effect,
        "http": {"method": method or "", "path": path or "", "status": status},
        "inputSchema": input_schema,
        "outputSchema": output_schema(name, entry),
    }
    if name in AI_ONLY:
        doc["aiOnly"] = True
    if scope in ("project", "org"):
        doc["permission"] = PERMISSION_OVERRIDES.get(name) or (
            f"{PERMISSION_OF_DOMAIN.get(domain, domain)}.{'read' if effect == 'read' else 'write'}")
    feature = FEATURE_OF_DOMAIN.get(domain)
    if feature and scope != "public":
        doc["feature"] = feature
    if entry.get("out", "") and entry["out"].startswith("file:"):
        doc["http"]["output"] = "file"
    if entry.get("body"):
        doc["http"]["body"] = entry["body"]
    if entry.get("meter"):
        doc["meter"] = entry["meter"]
    if name in CONSEQUENCES:
        doc["consequences"] = CONSEQUENCES[name]
    if entry.get("sessionOnly"):
        doc["sessionOnly"] = entry["sessionOnly"]
    if entry.get("internal") or not bound and name not in AI_ONLY:
        doc["internal"] = True
    if operation in ("estimate", "change_preview") or name == "run.estimate":
        doc["estimate"] = True
    if domain == "recording" and operation.startswith("browser_") or name in (
            "apm.get_trace", "run.trace", "run.logs", "run.error_sample", "recording.requests", "ai.message_send"):
        doc["untrusted"] = True
    if domain == "ui" or name in ("tools.load", "tools.search", "docs.search_scripting"):
        doc["modelOnlyResult"] = True
    shows = shows_of(entry, operation)
    if shows:
        doc["shows"] = shows
    return doc


def shows_of(entry, operation):
    out = entry.get("out") or ""
    name = entry["name"]
    if name in ("run.get", "run.start", "run.start_load", "run.stop", "run.preflight", "run.debug"):
        return {"route": "app.project.run"}
    if name == "run.list":
        return {"route": "app.project.runs"}
    if name == "analysis.compare":
        return {"route": "app.project.runs.compare"}
    if name.startswith("analysis."):
        return {"route": "app.project.run.analysis", "element": operation.replace("_", "-")}
    if name == "scenario.diff":
        return {"route": "app.project.scenario.diff"}
    if name in ("scenario.read_part", "scenario.patch_ir"):
        return {"route": "app.project.scenario.workflow"}
    kind = out[:2]
    res = out[2:]
    if res in ROUTE_OF_RESOURCE and kind in ("R:", "L:"):
        single, many = ROUTE_OF_RESOURCE[res]
        route = single if kind == "R:" else many
        if route:
            return {"route": route}
    return None


def build_events(operations):
    events = {}
    for event, domain in LIFECYCLE_EVENTS:
        events[event] = domain
    for doc in operations:
        if doc["effect"] == "read" or not doc["http"]["method"] or doc.get("internal"):
            continue
        domain, operation = doc["name"].split(".", 1)
        parts = operation.split("_")
        past = PAST.get(parts[-1])
        if not past:
            continue
        event = domain + "." + "_".join(parts[:-1] + [past])
        events.setdefault(event, doc["name"])
    chosen = sorted(events.items(), key=lambda kv: (kv[1] in {d for _, d in LIFECYCLE_EVENTS} and 0 or 1, kv[0]))
    chosen = sorted(chosen[:EVENT_COUNT])
    if len(chosen) != EVENT_COUNT:
        raise ValueError(f"{len(chosen)} events, want {EVENT_COUNT}")
    names = {e for e, _ in chosen}
    for doc in operations:
        emitted = sorted(e for e, by in chosen if by == doc["name"])
        if emitted:
            doc["emits"] = emitted
    return [{"type": e, "emittedBy": by} for e, by in chosen], names


ROLES_ORG = {"read": ["owner", "admin", "member", "billing", "viewer"], "write": ["owner", "admin", "member"]}
ROLES_PROJECT = {"read": ["project_admin", "editor", "runner", "viewer"], "write": ["project_admin", "editor"]}


def build_permissions(operations):
    used = {}
    for doc in operations:
        perm = doc.get("permission")
        if perm:
            used.setdefault(perm, doc["scope"])
    entries = []
    for name, scope in sorted(used.items()):
        action = name.split(".", 1)[1]
        kind = "read" if action == "read" else "write"
        roles = (ROLES_PROJECT if scope == "project" else ROLES_ORG)[kind]
        if action in ("delete", "manage", "transfer", "purchase", "impersonate", "rotate", "decide"):
            roles = ["project_admin"] if scope == "project" else ["owner", "admin"]
        if name.startswith("billing.") and kind == "write":
            roles = ["owner", "billing"]
        if name == "run.start":
            roles = ["project_admin", "editor", "runner"]
        entries.append({"name": name, "scope": scope, "description": permission_text(name), "roles": roles})
    for name, scope, text in EXTRA_PERMISSIONS:
        if name not in used and len(entries) < PERMISSION_COUNT:
            roles = ["project_admin"] if scope == "project" else ["owner", "admin"]
            entries.append({"name": name, "scope": scope, "description": text, "roles": roles})
    return sorted(entries, key=lambda e: e["name"])


def permission_text(name):
    subject, action = name.split(".", 1)
    subject = subject.replace("_", " ")
    verbs = {"read": "See", "write": "Create and change", "delete": "Delete", "start": "Start",
             "stop": "Stop", "share": "Share", "manage": "Manage", "use": "Use", "create": "Create",
             "invite": "Invite people to", "transfer": "Transfer", "purchase": "Buy plans and add-ons for",
             "impersonate": "Act as another user of", "decide": "Decide on", "rotate": "Rotate the keys of",
             "token": "Issue and revoke tokens of"}
    return f"{verbs.get(action, action.capitalize())} {subject} ({name})"


def build():
    operations = [build_operation(entry) for entry in OPS]
    operations.sort(key=lambda d: d["name"].encode())
    names = [d["name"] for d in operations]
    if len(set(names)) != len(names):
        raise ValueError("duplicate operation names")
    events, _ = build_events(operations)
    permissions = build_permissions(operations)
    return {
        "version": 1,
        "operations": operations,
        "permissions": permissions,
        "features": FEATURES,
        "meters": ["ai_tokens", "recordings", "reports", "runs"],
        "events": events,
    }


def main():
    target = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "api", "catalog", "catalog.json")
    document = build()
    text = json.dumps(document, indent=4, sort_keys=True, ensure_ascii=False) + "\n"
    with open(target, "w", encoding="utf-8") as f:
        f.write(text)
    print(f"{target}: {len(text.encode())} bytes, {len(document['operations'])} operations")


if __name__ == "__main__":
    main()
