#!/usr/bin/env python3
"""Writes api/routes/manifest.json, the route manifest of the web interface.

The table below is kept in step with the web interface's router by hand: one
row per page, in the router's registration order. Run from the repository
root: python3 tools/routes/gen_manifest.py
"""

import json
import pathlib
import re
import sys

SPACES = [
    # id, prefix, guard, requiresSession
    ("auth", "/auth", "guest", False),
    ("app", "/app", "org-member", True),
    ("admin", "/admin", "org-admin", True),
    ("platform", "/platform", "platform-admin", True),
    ("share", "/share", "share-token", False),
]

P = "/app/projects/[projectId]"
S = P + "/scenarios/[scenarioId]"
R = P + "/runs/[runId]"

# id, pattern, permission ("" for none), guard ("" for the space's guard)
ROUTES = [
    ("auth.login", "/auth/login", "", ""),
    ("app.home", "/app", "", ""),
    ("admin.home", "/admin", "", ""),
    ("platform.home", "/platform", "", ""),
    ("app.projects", "/app/projects", "project.read", ""),
    ("app.project", P, "project.read", ""),
    ("app.project.settings", P + "/settings", "project.update", ""),
    ("app.project.members", P + "/members", "project.member_read", ""),
    ("app.project.targets", P + "/targets", "project.target_read", ""),
    ("app.project.environments", P + "/environments", "environment.read", ""),
    ("app.project.environment", P + "/environments/[environmentId]", "environment.read", ""),
    ("app.project.secrets", P + "/secrets", "secret.read", ""),
    ("app.project.datasets", P + "/datasets", "dataset.read", ""),
    ("app.project.dataset", P + "/datasets/[datasetId]", "dataset.read", ""),
    ("auth.invitation", "/auth/invitation", "", ""),
    ("auth.reset_password", "/auth/reset-password", "", ""),
    ("auth.oidc_callback", "/auth/oidc/callback", "", ""),
    ("auth.signup", "/auth/signup", "", ""),
    ("auth.signup_check", "/auth/signup/check", "", ""),
    ("auth.signup_verify", "/auth/signup/verify", "", ""),
    ("auth.unsubscribe", "/auth/unsubscribe", "", ""),
    ("app.settings.security", "/app/settings/security", "", "signed-in"),
    ("app.settings.tokens", "/app/settings/tokens", "api_token.read", ""),
    ("admin.users", "/admin/users", "user.read", ""),
    ("admin.user", "/admin/users/[userId]", "user.read", ""),
    ("admin.sessions", "/admin/sessions", "session.read", ""),
    ("admin.groups", "/admin/groups", "group.read", ""),
    ("admin.group", "/admin/groups/[groupId]", "group.read", ""),
    ("admin.roles", "/admin/roles", "role.read", ""),
    ("admin.service_accounts", "/admin/service-accounts", "service_account.read", ""),
    ("admin.service_account", "/admin/service-accounts/[serviceAccountId]", "service_account.read", ""),
    ("admin.policies", "/admin/policies", "policy.read", ""),
    ("admin.audit", "/admin/audit", "audit.read", ""),
    ("platform.organizations", "/platform/organizations", "platform.organizations", ""),
    ("platform.organization", "/platform/organizations/[organizationId]", "platform.organizations", ""),
    ("platform.users", "/platform/users", "platform.users", ""),
    ("app.project.scenarios", P + "/scenarios", "scenario.read", ""),
    ("app.project.scenario", S, "scenario.read", ""),
    ("app.project.scenario.script", S + "/script", "scenario.read", ""),
    ("app.project.scenario.diff", S + "/diff", "scenario.read", ""),
    ("app.project.scenario.configs", S + "/configs", "test_config.read", ""),
    ("app.project.scenario.config", S + "/configs/[configId]", "test_config.read", ""),
    ("app.settings.privacy", "/app/settings/privacy", "", ""),
    ("app.expert", "/app/expert", "expert_request.read", ""),
    ("app.organization_new", "/app/organizations/new", "", "signed-in"),
    ("app.help", "/app/help", "", ""),
    ("app.help.page", "/app/help/[slug]", "", ""),
    ("app.developer", "/app/developer", "", ""),
    ("app.developer.api", "/app/developer/api", "", ""),
    ("app.developer.api_domain", "/app/developer/api/[domain]", "", ""),
    ("admin.domains", "/admin/domains", "domain.read", ""),
    ("admin.approvals", "/admin/approvals", "approval.read", ""),
    ("admin.quotas", "/admin/quotas", "quota.read", ""),
    ("admin.plan", "/admin/plan", "subscription.read", ""),
    ("admin.billing", "/admin/billing", "billing.read", ""),
    ("admin.usage", "/admin/usage", "usage.read", ""),
    ("admin.expert", "/admin/expert", "expert_access.read", ""),
    ("admin.privacy", "/admin/privacy", "privacy.read", ""),
    ("platform.health", "/platform/health", "platform.health", ""),
    ("platform.settings", "/platform/settings", "platform.settings", ""),
    ("platform.flags", "/platform/flags", "platform.settings", ""),
    ("platform.domains", "/platform/domains", "platform.settings", ""),
    ("platform.audit", "/platform/audit", "platform.audit", ""),
    ("platform.quotas", "/platform/quotas", "platform.plans", ""),
    ("platform.plans", "/platform/plans", "platform.plans", ""),
    ("platform.plan", "/platform/plans/[planId]", "platform.plans", ""),
    ("platform.addons", "/platform/addons", "platform.plans", ""),
    ("platform.addon", "/platform/addons/[addonId]", "platform.plans", ""),
    ("platform.currencies", "/platform/currencies", "platform.billing", ""),
    ("platform.billing", "/platform/billing", "platform.billing", ""),
    ("platform.billingInvoice", "/platform/billing/invoices/[invoiceId]", "platform.billing", ""),
    ("platform.billingCoupon", "/platform/billing/coupons/[couponId]", "platform.billing", ""),
    ("platform.billingFinances", "/platform/billing/finances", "platform.billing", ""),
    ("platform.expert", "/platform/expert", "platform.expert", ""),
    ("platform.expertRequest", "/platform/expert/requests/[requestId]", "platform.expert", ""),
    ("platform.site", "/platform/site", "platform.content", ""),
    ("platform.legal", "/platform/legal", "platform.content", ""),
    ("platform.legalDocument", "/platform/legal/[documentId]", "platform.content", ""),
    ("platform.leads", "/platform/leads", "platform.leads", ""),
    ("platform.lead", "/platform/leads/[leadId]", "platform.leads", ""),
    ("platform.articles", "/platform/articles", "platform.content", ""),
    ("platform.articleNew", "/platform/articles/new", "platform.content", ""),
    ("platform.articleCategories", "/platform/articles/categories", "platform.content", ""),
    ("platform.article", "/platform/articles/[articleId]", "platform.content", ""),
    ("platform.usage", "/platform/usage", "platform.usage", ""),
    ("app.project.scenario.workflow", S + "/workflow", "scenario.read", ""),
    ("app.project.runs", P + "/runs", "run.read", ""),
    ("app.project.run", R, "run.read", ""),
    ("app.project.schedules", P + "/schedules", "schedule.read", ""),
    ("app.project.monitoring", P + "/monitoring", "synthetic.read", ""),
    ("app.project.check", P + "/monitoring/checks/[checkId]", "synthetic.read", ""),
    ("app.project.execution", P + "/monitoring/checks/[checkId]/executions/[executionId]", "synthetic.read", ""),
    ("app.project.incidents", P + "/incidents", "incident.read", ""),
    ("app.project.incident", P + "/incidents/[incidentId]", "incident.read", ""),
    ("app.project.maintenance", P + "/maintenance", "maintenance.read", ""),
    ("app.project.recordings", P + "/recordings", "recording.read", ""),
    ("app.project.recording", P + "/recordings/[recordingId]", "recording.read", ""),
    ("app.project.recording.review", P + "/recordings/[recordingId]/review", "recording.read", ""),
    ("admin.assistant", "/admin/assistant", "ai.read", ""),
    ("admin.extensions", "/admin/extensions", "extension.read", ""),
    ("platform.ai", "/platform/ai", "platform.ai", ""),
    ("platform.infrastructure", "/platform/infrastructure", "platform.infrastructure", ""),
    ("platform.infrastructure.providers", "/platform/infrastructure/providers", "platform.infrastructure", ""),
    ("platform.infrastructure.provider", "/platform/infrastructure/providers/[providerId]", "platform.infrastructure", ""),
    ("platform.infrastructure.countries", "/platform/infrastructure/countries", "platform.infrastructure", ""),
    ("platform.infrastructure.offers", "/platform/infrastructure/offers", "platform.infrastructure", ""),
    ("platform.infrastructure.pools", "/platform/infrastructure/pools", "platform.infrastructure", ""),
    ("platform.infrastructure.pool", "/platform/infrastructure/pools/[poolId]", "platform.infrastructure", ""),
    ("platform.infrastructure.profiles", "/platform/infrastructure/profiles", "platform.infrastructure", ""),
    ("platform.infrastructure.policies", "/platform/infrastructure/policies", "platform.infrastructure", ""),
    ("platform.infrastructure.policy", "/platform/infrastructure/policies/[policyId]", "platform.infrastructure", ""),
    ("platform.infrastructure.explain", "/platform/infrastructure/explain", "platform.infrastructure", ""),
    ("platform.infrastructure.machines", "/platform/infrastructure/machines", "platform.infrastructure", ""),
    ("platform.infrastructure.costs", "/platform/infrastructure/costs", "platform.infrastructure", ""),
    ("app.project.run.analysis", R + "/analysis", "analysis.read", ""),
    ("app.project.runs.compare", P + "/runs/compare", "run.read", ""),
    ("app.project.reports", P + "/reports", "report.read", ""),
    ("app.project.run.report", R + "/report", "report.read", ""),
    ("share.report", "/share/reports/[shareToken]", "", ""),
    ("app.project.observability", P + "/observability", "apm.read", ""),
    ("app.project.trace", P + "/observability/traces/[traceId]", "apm.read", ""),
    ("app.notifications", "/app/notifications", "", ""),
    ("app.settings.notifications", "/app/settings/notifications", "", ""),
    ("app.project.notifications", P + "/notifications", "notification.project_rule_read", ""),
    ("admin.notifications", "/admin/notifications", "notification.org_rule_read", ""),
    ("admin.notification_destination", "/admin/notifications/destinations/[destinationId]", "notification.destination_read", ""),
    ("admin.notification_deliveries", "/admin/notifications/deliveries", "notification.delivery_read", ""),
    ("admin.notification_delivery", "/admin/notifications/deliveries/[deliveryId]", "notification.delivery_read", ""),
    ("platform.notifications", "/platform/notifications", "platform.notifications", ""),
    ("admin.status_pages", "/admin/status-pages", "status_page.read", ""),
    ("admin.status_page", "/admin/status-pages/[statusPageId]", "status_page.read", ""),
]

# id, route ("*": every page), description, key
PANELS = [
    ("assistant.conversations", "*", "The assistant drawer with the list of past conversations.", ""),
    ("projects.create", "app.projects", "The dialog that creates a project.", ""),
    ("environments.create", "app.project.environments", "The dialog that creates an environment of the project.", ""),
]

HIGHLIGHTS = [
    ("shell.nav.projects", "*", "The Projects entry of the main navigation.", ""),
    ("shell.organization", "*", "The organization switcher in the header.", ""),
    ("shell.language", "*", "The language menu in the header.", ""),
    ("shell.theme", "*", "The light and dark theme toggle in the header.", ""),
    ("projects.create", "app.projects", "The button that opens the new-project dialog.", ""),
    ("projects.table", "app.projects", "The table of the organization's projects.", ""),
    ("project.tabs", "app.project", "The tabs of a project: scenarios, runs, monitoring, settings.", ""),
    ("members.add", "app.project.members", "The button that adds a member to the project.", ""),
    ("targets.add", "app.project.targets", "The button that adds a target host to the project.", ""),
    ("environments.create", "app.project.environments", "The button that creates an environment.", ""),
    ("secrets.create", "app.project.secrets", "The button that creates a secret.", ""),
    ("datasets.upload", "app.project.datasets", "The button that uploads a data set file.", ""),
    ("scenarios.import", "app.project.scenarios", "The button that imports a scenario from a file.", ""),
    ("workflow.palette", "app.project.scenario.workflow", "The palette of steps that can be dragged into the workflow.", ""),
    ("workflow.node", "app.project.scenario.workflow", "One step of the scenario's workflow.", "stepId"),
    ("workflow.save", "app.project.scenario.workflow", "The button that saves the workflow as a new scenario version.", ""),
    ("config.stages", "app.project.scenario.config", "The load stages of the test configuration.", ""),
    ("config.thresholds", "app.project.scenario.config", "The pass and fail thresholds of the test configuration.", ""),
    ("secrets.row", "app.project.secrets", "One row of the secrets table.", "secretId"),
    ("schedules.row", "app.project.schedules", "One row of the schedules table.", "scheduleId"),
    ("integrations.row", "app.project.settings", "One row of the project's integrations.", "integrationId"),
    ("apm-connections.row", "app.project.observability", "One row of the APM connections.", "connectionId"),
    ("members.row", "app.project.members", "One row of the project's members.", "userId"),
]

PARAM = re.compile(r"\[(?:\.\.\.)?([^\]]+)\]")


def route(row, guards):
    rid, pattern, permission, guard = row
    space = rid.split(".", 1)[0]
    prefix = next(p for s, p, _, _ in SPACES if s == space)
    if pattern != prefix and not pattern.startswith(prefix + "/"):
        sys.exit(f"{rid}: pattern {pattern} is outside {prefix}")
    out = {"id": rid, "pattern": pattern, "space": space, "guard": guard or guards[space]}
    if permission:
        out["permission"] = permission
    out["params"] = PARAM.findall(pattern)
    return out


def target(row):
    tid, rid, description, key = row
    out = {"id": tid, "route": rid, "description": description}
    if key:
        out["key"] = key
    return out


def main():
    guards = {s: g for s, _, g, _ in SPACES}
    ids = [r[0] for r in ROUTES]
    if len(set(ids)) != len(ids):
        sys.exit("duplicate route id")
    for t in PANELS + HIGHLIGHTS:
        if t[1] != "*" and t[1] not in ids:
            sys.exit(f"{t[0]}: unknown route {t[1]}")
    doc = {
        "version": 1,
        "spaces": [{"id": s, "prefix": p, "guard": g, "requiresSession": r} for s, p, g, r in SPACES],
        "routes": [route(r, guards) for r in ROUTES],
        "panels": [target(t) for t in PANELS],
        "highlights": [target(t) for t in HIGHLIGHTS],
    }
    path = pathlib.Path(__file__).resolve().parents[2] / "api" / "routes" / "manifest.json"
    path.write_text(json.dumps(doc, indent=2, ensure_ascii=False) + "\n", encoding="utf-8")


if __name__ == "__main__":
    main()
