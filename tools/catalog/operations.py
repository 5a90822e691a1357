"""The table of operations: one call of `op` per operation, by domain.

op(name, method, path, summary, inputs, ...): `inputs` in the notation of
schema_dsl; path parameters not given in `inputs` are added as required
UUIDs. method None means the operation has no HTTP binding.
"""

P = "/api/v1/projects/{projectId}"
LIST = "cursor:s limit:i=50"

OPS = []


def op(name, method, path, summary, inputs="", **kw):
    OPS.append(dict(name=name, method=method, path=path, summary=summary, inputs=inputs, **kw))


# --- ai ------------------------------------------------------------------------
op("ai.analysis_send", None, None, "Hand a run analysis to the assistant",
   "conversationId:u! runId:u! projectId:u! analysisKind:e(summary|regressions|errors)! analysis:o locale:s", out="R:accepted")
op("ai.assistant_get", "GET", "/api/v1/ai/assistant", "Show the assistant settings of the organization", out="R:assistant")
op("ai.assistant_update", "PATCH", "/api/v1/ai/assistant", "Change the assistant settings",
   "enabled:b model:s dataRetentionDays:i allowRunActions:b monthlyTokenLimit:i toolPolicy:o systemNote:s language:s", out="R:assistant")
op("ai.confirmation_decide", "POST", "/api/v1/ai/conversations/{conversationId}/confirmations/{confirmationId}",
   "Approve or reject an action the assistant proposed", "decision:e(approve|reject)! comment:s", out="R:confirmation")
op("ai.confirmation_mismatch", None, None, "Report an action that differs from the one confirmed",
   "conversationId:u! confirmationId:u! expectedAction:s! actualAction:s!", out="R:confirmation")
op("ai.conversation_create", "POST", "/api/v1/ai/conversations", "Start a conversation with the assistant",
   "title:s projectId:u locale:s initialMessage:s", out="R:conversation")
op("ai.conversation_delete", "DELETE", "/api/v1/ai/conversations/{conversationId}", "Delete a conversation with its messages")
op("ai.conversation_get", "GET", "/api/v1/ai/conversations/{conversationId}", "Show a conversation", out="R:conversation")
op("ai.conversation_list", "GET", "/api/v1/ai/conversations", "List your conversations with the assistant",
   f"projectId:u pinned:b {LIST} sort:e(lastMessageAt|-lastMessageAt|title|-title)=-lastMessageAt since:dt", out="L:conversation")
op("ai.conversation_update", "PATCH", "/api/v1/ai/conversations/{conversationId}", "Rename or pin a conversation",
   "title:s pinned:b", out="R:conversation")
op("ai.memory_create", "POST", "/api/v1/ai/memories", "Add a fact the assistant keeps in mind",
   "content:s! projectId:u", out="R:memory", d={"content": "What the assistant should remember"})
op("ai.memory_delete", "DELETE", "/api/v1/ai/memories/{memoryId}", "Delete a memory of the assistant")
op("ai.memory_list", "GET", "/api/v1/ai/memories", "List the memories of the assistant", f"projectId:u {LIST} sort:e(createdAt|-createdAt)=-createdAt", out="L:memory")
op("ai.memory_update", "PUT", "/api/v1/ai/memories/{memoryId}", "Change a memory of the assistant", "content:s!", out="R:memory")
op("ai.message_send", "POST", "/api/v1/ai/conversations/{conversationId}/messages", "Send a message to the assistant",
   "content:s! uploadIds:[s] projectId:u pageRoute:s context:o attachments:[o] model:s locale:s", out="file:text/event-stream", meter="ai_tokens")
op("ai.redaction_rule_create", "POST", "/api/v1/ai/redaction-rules", "Add a rule that hides matching text from the assistant",
   "name:s! pattern:s! replacement:s=[redacted] enabled:b=true", out="R:redactionRule",
   d={"pattern": "Regular expression of the text to hide", "replacement": "Text shown instead"})
op("ai.redaction_rule_delete", "DELETE", "/api/v1/ai/redaction-rules/{ruleId}", "Delete a redaction rule")
op("ai.redaction_rule_list", "GET", "/api/v1/ai/redaction-rules", "List the redaction rules", "cursor:s limit:i=50", out="L:redactionRule")
op("ai.run_cancel", "POST", "/api/v1/ai/conversations/{conversationId}/cancel", "Stop the answer the assistant is writing", "reason:s",
   out="R:conversation")
op("ai.tokens_admit", None, None, "Reserve assistant tokens before a model call",
   "conversationId:u! estimatedTokens:i! model:s! purpose:s", out="R:tokenAdmission")
op("ai.tokens_settle", None, None, "Settle the assistant tokens a model call used",
   "conversationId:u! admissionId:u! inputTokens:i! outputTokens:i! model:s", out="R:tokenAdmission")

# --- analysis ------------------------------------------------------------------------
RUNA = P + "/runs/{runId}/analysis"
op("analysis.breakdown", "POST", RUNA + "/breakdown", "Break a metric of a run down by URL, method, status or location",
   "metric:s=http_req_duration groupBy:e(url|method|status|scenario|location)=url from:dt to:dt top:i=20 filters:o", out="R:breakdown")
op("analysis.breakpoint", "GET", RUNA + "/breakpoint", "Find the load at which the system under test started to fail",
   "errorRateLimit:n=0.05 latencyLimitMs:i windowSeconds:i=30", out="R:breakpoint")
op("analysis.compare", "POST", P + "/analysis/compare", "Compare the metrics of two runs",
   "baseRunId:u! compareRunId:u! metrics:[s] tolerance:n=0.05 filters:o", out="R:comparison")
op("analysis.detect_regressions", "POST", RUNA + "/regressions/detect",
   "Look for regressions of a run against the baseline", "baselineRunId:u sensitivity:e(low|normal|high)=normal threshold:n=0.1",
   out="R:regressionSet")
op("analysis.explain_slow_request", "POST", RUNA + "/explain-slow-request", "Explain why a request of a run was slow",
   "requestName:s! percentile:i=95", out="R:explanation")
op("analysis.heatmap", "POST", RUNA + "/heatmap", "Show the latency heatmap of a run", "metric:s=http_req_duration from:dt to:dt bucketMs:i filters:o",
   out="R:heatmap")
op("analysis.histogram", "POST", RUNA + "/histogram", "Show the latency distribution of a run", "metric:s=http_req_duration bins:i=50 filters:o",
   out="R:histogram")
op("analysis.regressions", "GET", RUNA + "/regressions", "List the regressions found in a run", out="R:regressionSet")
op("analysis.timings", "POST", RUNA + "/timings", "Show where the time of the requests went (DNS, connect, TLS, wait)",
   "requestName:s top:i=20 filters:o", out="R:timings")
op("analysis.transactions", "GET", RUNA + "/transactions", "List the transactions of a run with their timings", "top:i=50", out="R:transactions")
op("analysis.web_vitals", "GET", RUNA + "/web-vitals", "Show the web vitals of the browser steps of a run", "percentile:n=75", out="R:webVitals")

# --- api_token ------------------------------------------------------------------------
op("api_token.create", "POST", "/api/v1/api-tokens", "Create an API token", "name:s! expiresAt:dt scopes:[s] restrictions:o description:s",
   out="R:apiToken")
op("api_token.list", "GET", "/api/v1/api-tokens", "List your API tokens", LIST, out="L:apiToken")
op("api_token.revoke", "POST", "/api/v1/api-tokens/{tokenId}/revoke", "Revoke one of your API tokens", out="R:apiToken")

# --- apm / apm_connection -----------------------------------------------------------------
op("apm.get_trace", "GET", P + "/apm/traces/{traceId}", "Fetch a distributed trace from the APM connection",
   "traceId:s~^[0-9a-f]{16,32}$! connectionId:u", out="R:trace", d={"traceId": "Trace id (hexadecimal)"})
op("apm.run_summary", "GET", P + "/runs/{runId}/apm", "Summarise the APM data of the services during a run", "connectionId:u",
   out="R:apmSummary")
APMC = P + "/apm-connections"
op("apm_connection.create", "POST", APMC, "Connect an APM system",
   "name:s! provider:e(datadog|dynatrace|newrelic|elastic|grafana_tempo)! url:uri! apiKey:s! enabled:b=true serviceFilter:s",
   out="R:apmConnection", d={"url": "Address of the APM API", "apiKey": "API key of the APM system"})
op("apm_connection.delete", "DELETE", APMC + "/{connectionId}", "Remove an APM connection")
op("apm_connection.list", "GET", APMC, "List the APM connections of a project", "cursor:s limit:i=50", out="L:apmConnection")
op("apm_connection.test", "POST", APMC + "/{connectionId}/test", "Test an APM connection", out="R:connectionTest")
op("apm_connection.update", "PATCH", APMC + "/{connectionId}", "Change an APM connection",
   "name:s url:uri apiKey:s enabled:b serviceFilter:s", out="R:apmConnection", d={"url": "Address of the APM API", "apiKey": "API key of the APM system"})

# --- approval ------------------------------------------------------------------------
op("approval.cancel", "POST", P + "/approvals/{approvalId}/cancel", "Withdraw your approval request", out="R:approval")
op("approval.decide", "POST", P + "/approvals/{approvalId}/decision", "Approve or reject a request",
   "decision:e(approve|reject)! comment:s", out="R:approval")
op("approval.list", "GET", P + "/approvals", "List approval requests",
   f"status:e(pending|approved|rejected|cancelled|revoked|expired) requestedBy:u {LIST} sort:e(createdAt|-createdAt)=-createdAt since:dt", out="L:approval")
op("approval.policy_get", "GET", "/api/v1/approval-policy", "Show which actions need an approval", out="R:approvalPolicy")
op("approval.policy_update", "PUT", "/api/v1/approval-policy", "Change which actions need an approval",
   "required:b! actions:[s]! approverRoleIds:[s] minApprovals:i=1 expiresAfterHours:i=72", out="R:approvalPolicy")
op("approval.request", "POST", P + "/approvals", "Ask for the approval of an action",
   "action:e(run.start|schedule.create|scenario.delete|project.delete)! subject:o comment:s", out="R:approval",
   d={"subject": "The input of the action to approve"})
op("approval.revoke", "POST", P + "/approvals/{approvalId}/revoke", "Revoke an approval given earlier", "comment:s",
   out="R:approval")

# --- article / article_category ---------------------------------------------------------
op("article.public_asset", "GET", "/api/v1/public/articles/{slug}/assets/{assetName}", "Download an image of an article",
   "slug:s~^[a-z0-9][a-z0-9-]*$! assetName:s~^[A-Za-z0-9._-]+$!", scope="public", out="file:image/*")
op("article.public_get", "GET", "/api/v1/public/articles/{slug}", "Read an article", "slug:s~^[a-z0-9][a-z0-9-]*$! locale:s",
   scope="public", out="R:article")
op("article.public_index", "GET", "/api/v1/public/articles/index", "Show the index of all articles", "locale:s", scope="public",
   out="R:articleIndex")
op("article.public_list", "GET", "/api/v1/public/articles", "List the published articles",
   f"categorySlug:s locale:s tag:s {LIST}", scope="public", out="L:article")
op("article_category.public_list", "GET", "/api/v1/public/article-categories", "List the article categories", "locale:s",
   scope="public", out="L:articleCategory")

# --- audit ------------------------------------------------------------------------
op("audit.export", "GET", "/api/v1/audit-events/export", "Export the audit log as a file",
   "format:e(csv|json)=csv from:dt! to:dt! resourceType:s", out="file:text/csv")
op("audit.list", "GET", "/api/v1/audit-events", "List the audit log of the organization",
   f"actorId:u action:s resourceType:s projectId:u from:dt to:dt {LIST} sort:e(at|-at)=-at", out="L:auditEvent")

# --- auth ------------------------------------------------------------------------
op("auth.login", "POST", "/api/v1/auth/login", "Sign in with email and password", "email:s! password:s! mfaCode:s captchaResponse:s",
   scope="public", out="R:authResult")
op("auth.logout", "POST", "/api/v1/auth/logout", "Sign out of the web session", scope="public", st=204)
op("auth.oidc_callback", "POST", "/api/v1/auth/oidc/callback", "Complete a single sign-on", "state:s! error:s errorDescription:s", scope="public",
   body="stream", out="R:authResult")
op("auth.oidc_providers", "GET", "/api/v1/auth/oidc/providers", "List the single sign-on providers", scope="public",
   out="L:oidcProvider")
op("auth.oidc_start", "GET", "/api/v1/auth/oidc/{provider}/start", "Begin a single sign-on",
   "provider:s~^[a-z0-9-]{1,40}$! returnTo:s loginHint:s", scope="public", out="O:redirectTo:s! state:s!")

# --- baseline ------------------------------------------------------------------------
op("baseline.delete", "DELETE", P + "/scenarios/{scenarioId}/baseline", "Clear the baseline run of a scenario")
op("baseline.list", "GET", P + "/baselines", "List the baseline runs of a project's scenarios", "cursor:s limit:i=50", out="L:baseline")
op("baseline.set", "PUT", P + "/scenarios/{scenarioId}/baseline", "Make a run the baseline of its scenario", "runId:u!",
   out="R:baseline")

# --- billing / billing_profile / checkout / credit_note ----------------------------------
op("billing.access", "GET", "/api/v1/billing/access", "Show what you may do in billing", out="R:billingAccess")
op("billing.balance", "GET", "/api/v1/billing/balance", "Show the balance of the organization's account", out="R:balance")
op("billing.pay_due", "POST", "/api/v1/billing/pay-due", "Pay the amount due with the stored payment method",
   "amountCents:i", out="R:balance")
op("billing.portal_session", "POST", "/api/v1/billing/portal-session", "Open the payment provider's billing portal",
   "returnTo:s locale:s flow:e(payment_method|invoices|subscription)", out="R:portalSession", sessionOnly="billing.session_required")
op("billing.webhook_receive", "POST", "/api/v1/billing/webhook", "Receive an event of the payment provider",
   "signature:s!", scope="public", body="stream", out="R:webhookAck", internal=True)
op("billing_profile.get", "GET", "/api/v1/billing/profile", "Show the billing profile", out="R:billingProfile")
op("billing_profile.update", "PATCH", "/api/v1/billing/profile", "Change the billing profile",
   "companyName:s email:s vatId:s address:o country:s~^[A-Z]{2}$", out="R:billingProfile")
op("checkout.estimate", "POST", "/api/v1/checkout/estimate", "Estimate the price of a plan with add-ons",
   "plan:s! billingPeriod:e(monthly|yearly)=monthly addons:[o] couponCode:s", effect="read", out="R:checkoutEstimate")
op("checkout.get", "GET", "/api/v1/checkout/{checkoutId}", "Show a checkout", out="R:checkout")
op("checkout.start", "POST", "/api/v1/checkout", "Start buying a plan",
   "plan:s! billingPeriod:e(monthly|yearly)=monthly addons:[o] couponCode:s", out="R:checkout")
op("credit_note.download", "GET", "/api/v1/billing/credit-notes/{creditNoteId}/download", "Download a credit note as PDF",
   out="file:application/pdf")

# --- cli ------------------------------------------------------------------------
op("cli.release_get", "GET", "/api/v1/cli/releases/latest", "Show the command line release that matches this server",
   "platform:e(linux|darwin|windows) arch:e(amd64|arm64)", scope="public", out="R:release")

# --- dataset ------------------------------------------------------------------------
DS = P + "/datasets"
op("dataset.create", "POST", DS, "Create a dataset from an uploaded file",
   "name:s! uploadId:u! description:s delimiter:e(comma|semicolon|tab)=comma hasHeader:b=true skipRows:i maxRows:i columns:[o] encoding:e(utf-8|latin-1|utf-16)=utf-8", out="R:dataset",
   desc="Creates a dataset (CSV or JSON rows that a scenario reads) from an upload. The upload is used once and then removed.")
op("dataset.delete", "DELETE", DS + "/{datasetId}", "Delete a dataset")
op("dataset.get", "GET", DS + "/{datasetId}", "Show a dataset", out="R:dataset")
op("dataset.list", "GET", DS, "List the datasets of a project", f"search:s {LIST} sort:e(createdAt|-createdAt|name|-name)=-createdAt", out="L:dataset")
op("dataset.preview", "GET", DS + "/{datasetId}/preview", "Show the first rows of a dataset", "rows:i=20 offset:i", out="R:datasetPreview")
op("dataset.update", "PATCH", DS + "/{datasetId}", "Rename a dataset or change its description", "name:s description:s delimiter:e(comma|semicolon|tab)",
   out="R:dataset")

# --- docs ------------------------------------------------------------------------
op("docs.search_scripting", None, None, "Search the scripting reference", "query:s! limit:i=5", out="L:docResult")

# --- domain ------------------------------------------------------------------------
op("domain.add", "POST", "/api/v1/domains", "Add a domain to verify", "hostname:s!", out="R:domain",
   d={"hostname": "Domain name, for example shop.example.com"})
op("domain.check_target", "POST", "/api/v1/domains/check-target", "Check whether a URL may be load tested", "url:s!",
   effect="read", out="R:targetCheck", d={"url": "URL of the system under test"})
op("domain.list", "GET", "/api/v1/domains", "List the domains of the organization",
   f"status:e(pending|verified|failed) {LIST} sort:e(hostname|-hostname|createdAt|-createdAt)=hostname", out="L:domain")
op("domain.policy_get", "GET", "/api/v1/domain-policy", "Show which hosts may be load tested", out="R:domainPolicy")
op("domain.policy_update", "PUT", "/api/v1/domain-policy", "Change which hosts may be load tested",
   "onlyVerifiedTargets:b! allowedHostnames:[s] blockedHostnames:[s]", out="R:domainPolicy")
op("domain.remove", "DELETE", "/api/v1/domains/{domainId}", "Remove a domain")
op("domain.verify", "POST", "/api/v1/domains/{domainId}/verify", "Check the verification record of a domain", out="R:domain")

# --- environment ------------------------------------------------------------------------
ENV = P + "/environments"
op("environment.create", "POST", ENV, "Create an environment",
   "name:s! description:s baseUrl:s variables:o headers:o isDefault:b hosts:[o]", out="R:environment",
   d={"baseUrl": "Base address of the system under test", "isDefault": "Use it when a run names no environment"})
op("environment.delete", "DELETE", ENV + "/{environmentId}", "Delete an environment")
op("environment.duplicate", "POST", ENV + "/{environmentId}/duplicate", "Copy an environment", "name:s!",
   out="R:environment", d={"name": "Name of the copy"})
op("environment.get", "GET", ENV + "/{environmentId}", "Show an environment", out="R:environment")
op("environment.list", "GET", ENV, "List the environments of a project", "cursor:s limit:i=50 sort:e(createdAt|-createdAt|name|-name)=-createdAt", out="L:environment")
op("environment.update", "PATCH", ENV + "/{environmentId}", "Change an environment",
   "name:s description:s baseUrl:s variables:o headers:o isDefault:b hosts:[o]", out="R:environment",
   d={"baseUrl": "Base address of the system under test", "isDefault": "Use it when a run names no environment"})

# --- expert_* ------------------------------------------------------------------------
op("expert_access.active", "GET", "/api/v1/expert/access", "List the experts who have access now", out="L:expertAccess")
op("expert_access.grant", "POST", "/api/v1/expert/access", "Give an expert access to projects",
   "requestId:u! projectIds:[s]! expiresAt:dt! permissions:[o] note:s", out="R:expertAccess")
op("expert_access.revoke", "POST", "/api/v1/expert/access/{accessId}/revoke", "End the access of an expert", out="R:expertAccess")
op("expert_assignment.list", "GET", "/api/v1/expert/assignments", "List the experts assigned to your requests",
   f"requestId:u {LIST}", out="L:expertAssignment")
op("expert_quote.accept", "POST", "/api/v1/expert/quotes/{quoteId}/accept", "Accept an expert's quote", "purchaseOrder:s", out="R:expertQuote",
   sessionOnly="billing.session_required")
op("expert_quote.decline", "POST", "/api/v1/expert/quotes/{quoteId}/decline", "Decline an expert's quote", "reason:s",
   out="R:expertQuote")
op("expert_request.cancel", "POST", "/api/v1/expert/requests/{requestId}/cancel", "Cancel a request for expert help",
   "reason:s", out="R:expertRequest")
op("expert_request.create", "POST", "/api/v1/expert/requests", "Ask an expert for help",
   "serviceCode:s! summary:s! projectId:u details:s attachmentUploadIds:[s]", out="R:expertRequest")
op("expert_request.get", "GET", "/api/v1/expert/requests/{requestId}", "Show a request for expert help", out="R:expertRequest")
op("expert_request.list", "GET", "/api/v1/expert/requests", "List the requests for expert help",
   f"status:e(open|quoted|accepted|in_progress|done|cancelled) {LIST} sort:e(createdAt|-createdAt)=-createdAt since:dt", out="L:expertRequest")
op("expert_service.list", "GET", "/api/v1/expert/services", "List the services experts offer", "category:e(review|consulting|scripting|training) locale:s", out="L:expertService")

# --- extension ------------------------------------------------------------------------
EXT = "/api/v1/extensions"
op("extension.action_create", "POST", EXT + "/{extensionId}/actions", "Add an action to an extension",
   "name:s! trigger:s! endpoint:s! enabled:b=true parameters:o description:s method:e(POST|PUT)=POST", out="R:extensionAction")
op("extension.action_delete", "DELETE", EXT + "/{extensionId}/actions/{actionId}", "Delete an action of an extension")
op("extension.action_list", "GET", EXT + "/{extensionId}/actions", "List the actions of an extension", "cursor:s limit:i=50", out="L:extensionAction")
op("extension.action_update", "PATCH", EXT + "/{extensionId}/actions/{actionId}", "Change an action of an extension",
   "name:s trigger:s endpoint:s enabled:b parameters:o description:s", out="R:extensionAction")
op("extension.list", "GET", EXT, "List the extensions of the organization", "enabled:b publisher:s", out="L:extension")
op("extension.register", "POST", EXT, "Register an extension", "name:s! manifest:o! enabled:b=true", out="R:extension",
   d={"manifest": "Extension manifest (name, version, permissions, actions)"})
op("extension.update", "PATCH", EXT + "/{extensionId}", "Change an extension", "enabled:b manifest:o", out="R:extension",
   d={"manifest": "Extension manifest (name, version, permissions, actions)"})

# --- fragment ------------------------------------------------------------------------
FR = P + "/fragments"
op("fragment.create", "POST", FR, "Create a reusable scenario fragment",
   "name:s! kind:e(steps|checks|setup|teardown)! source:s! description:s", out="R:fragment")
op("fragment.delete", "DELETE", FR + "/{fragmentId}", "Delete a fragment")
op("fragment.get", "GET", FR + "/{fragmentId}", "Show a fragment", out="R:fragment")
op("fragment.list", "GET", FR, "List the fragments of a project", f"kind:e(steps|checks|setup|teardown) {LIST} sort:e(createdAt|-createdAt|name|-name)=-createdAt", out="L:fragment")
op("fragment.update", "PATCH", FR + "/{fragmentId}", "Change a fragment", "name:s source:s description:s", out="R:fragment")

# --- grant / group ------------------------------------------------------------------------
op("grant.list", "GET", "/api/v1/grants", "List who holds which role where",
   f"subjectId:u projectId:u roleId:u {LIST} sort:e(createdAt|-createdAt)=-createdAt", out="L:grant")
GR = "/api/v1/groups"
op("group.create", "POST", GR, "Create a group", "name:s! description:s externalId:s", out="R:group",
   d={"externalId": "Id of the group in the identity provider"})
op("group.delete", "DELETE", GR + "/{groupId}", "Delete a group")
op("group.get", "GET", GR + "/{groupId}", "Show a group", out="R:group")
op("group.list", "GET", GR, "List the groups of the organization", f"search:s {LIST} sort:e(createdAt|-createdAt|name|-name)=-createdAt", out="L:group")
op("group.member_add", "POST", GR + "/{groupId}/members", "Add a user to a group", "userId:u!", out="R:groupMember")
op("group.member_list", "GET", GR + "/{groupId}/members", "List the members of a group", f"{LIST} sort:e(email|-email|addedAt|-addedAt)=email", out="L:groupMember")
op("group.member_remove", "DELETE", GR + "/{groupId}/members/{userId}", "Remove a user from a group")
op("group.update", "PATCH", GR + "/{groupId}", "Change a group", "name:s description:s externalId:s", out="R:group",
   d={"externalId": "Id of the group in the identity provider"})

# --- guide ------------------------------------------------------------------------
op("guide.page_get", "GET", "/api/v1/public/guide/pages/{slug}", "Read a page of the user guide",
   "slug:s~^[a-z0-9][a-z0-9-]*$! locale:s", scope="public", out="R:guidePage")
op("guide.page_list", "GET", "/api/v1/public/guide/pages", "List the pages of the user guide", "locale:s section:s cursor:s limit:i=50",
   scope="public", out="L:guidePage")
op("guide.search", "POST", "/api/v1/public/guide/search", "Search the user guide", "query:s! locale:s limit:i=10",
   scope="public", out="L:guidePage")

# --- incident ------------------------------------------------------------------------
op("incident.explain", "POST", P + "/incidents/{incidentId}/explain", "Let the assistant explain an incident",
   out="R:explanation", meter="ai_tokens")
op("incident.get", "GET", P + "/incidents/{incidentId}", "Show an incident", out="R:incident")
op("incident.list", "GET", P + "/incidents", "List the incidents of a project's checks",
   f"status:e(open|acknowledged|resolved) checkId:u since:dt {LIST} sort:e(startedAt|-startedAt|severity|-severity)=-startedAt", out="L:incident")

# --- integration ------------------------------------------------------------------------
IN = P + "/integrations"
op("integration.create", "POST", IN, "Connect an integration",
   "kind:e(github|gitlab|jira|slack|grafana)! name:s! settings:o! enabled:b=true", out="R:integration")
op("integration.dashboard", "GET", IN + "/{integrationId}/dashboard", "Show the dashboard an integration provides",
   "runId:u from:dt to:dt", out="R:integrationDashboard")
op("integration.delete", "DELETE", IN + "/{integrationId}", "Remove an integration")
op("integration.list", "GET", IN, "List the integrations", "kind:e(github|gitlab|jira|slack|grafana) cursor:s limit:i=50", out="L:integration")
op("integration.test", "POST", IN + "/{integrationId}/test", "Test an integration", out="R:connectionTest")
op("integration.update", "PATCH", IN + "/{integrationId}", "Change an integration", "name:s settings:o enabled:b",
   out="R:integration")

# --- invitation / invoice ------------------------------------------------------------------
op("invitation.accept", "POST", "/api/v1/invitations/accept", "Accept an invitation to an organization",
   "invitationToken:s!", scope="user", out="R:organization")
op("invitation.link", "POST", "/api/v1/invitations/{invitationId}/link", "Create a link for an invitation",
   out="O:link:s! expiresAt:dt!")
op("invitation.list", "GET", "/api/v1/invitations", "List the invitations of the organization",
   f"status:e(pending|accepted|revoked|expired) {LIST} sort:e(createdAt|-createdAt|expiresAt|-expiresAt)=-createdAt", out="L:invitation")
op("invitation.lookup", "GET", "/api/v1/public/invitations/{invitationToken}", "Show who invited you",
   "invitationToken:s~^[A-Za-z0-9_-]{20,128}$!", scope="public", out="R:invitationLookup")
op("invitation.revoke", "POST", "/api/v1/invitations/{invitationId}/revoke", "Revoke an invitation", out="R:invitation")
op("invoice.download", "GET", "/api/v1/billing/invoices/{invoiceId}/download", "Download an invoice as PDF", "locale:s",
   out="file:application/pdf")
op("invoice.get", "GET", "/api/v1/billing/invoices/{invoiceId}", "Show an invoice", out="R:invoice")
op("invoice.list", "GET", "/api/v1/billing/invoices", "List the invoices",
   f"status:e(draft|open|paid|void|uncollectible) {LIST} sort:e(issuedAt|-issuedAt)=-issuedAt since:dt until:dt", out="L:invoice")

# --- lead / legal_document / location ---------------------------------------------------
op("lead.submit", "POST", "/api/v1/public/leads", "Ask the sales team to get in touch",
   "email:email! name:s! company:s message:s consent:b! utm:o phone:s country:s source:s", scope="public", out="R:lead",
   d={"consent": "Consent to be contacted"})
op("legal_document.public_get", "GET", "/api/v1/public/legal/{kind}", "Read a legal document",
   "kind:e(terms|privacy|dpa|imprint)! locale:s", scope="public", out="R:legalDocument", d={"kind": "Kind of document"})
op("legal_document.public_list", "GET", "/api/v1/public/legal", "List the legal documents", "locale:s", scope="public",
   out="L:legalDocument")
op("location.list", "GET", "/api/v1/locations", "List the load locations", out="L:location")

# --- maintenance ------------------------------------------------------------------------
MW = P + "/maintenance-windows"
op("maintenance.cancel", "POST", MW + "/{windowId}/cancel", "Cancel a maintenance window", out="R:maintenanceWindow")
op("maintenance.create", "POST", MW, "Plan a maintenance window that pauses alerts",
   "title:s! startsAt:dt! endsAt:dt! checkIds:[s] note:s", out="R:maintenanceWindow")
op("maintenance.list", "GET", MW, "List the maintenance windows of a project",
   f"status:e(scheduled|active|ended|cancelled) {LIST} sort:e(startsAt|-startsAt)=startsAt", out="L:maintenanceWindow")
op("maintenance.update", "PATCH", MW + "/{windowId}", "Change a maintenance window",
   "title:s startsAt:dt endsAt:dt checkIds:[s] note:s", out="R:maintenanceWindow")

# --- me / mfa ------------------------------------------------------------------------
op("me.change_password", "POST", "/api/v1/me/password", "Change your password", "currentPassword:s! newPassword:s! mfaCode:s",
   scope="user", st=204, sessionOnly="auth.session_required")
op("me.login_history", "GET", "/api/v1/me/login-history", "List your recent sign-ins", f"{LIST} sort:e(at|-at)=-at since:dt", scope="user", out="L:loginEvent")
op("me.update_preferences", "PATCH", "/api/v1/me/preferences", "Change your language, time zone and theme",
   "locale:s timezone:s theme:e(system|light|dark) dateFormat:s emailDigest:e(off|daily|weekly)", scope="user",
   out="R:preferences")
op("mfa.activate", "POST", "/api/v1/me/mfa/activate", "Turn on two-factor sign-in", "code:s~^[0-9]{6}$!", scope="user",
   out="R:mfaStatus", sessionOnly="auth.session_required")
op("mfa.disable", "POST", "/api/v1/me/mfa/disable", "Turn off two-factor sign-in", "code:s!", scope="user", out="R:mfaStatus",
   sessionOnly="auth.session_required")
op("mfa.enroll", "POST", "/api/v1/me/mfa/enroll", "Begin setting up two-factor sign-in", "method:e(totp|webauthn)=totp", scope="user", out="R:mfaEnrollment",
   sessionOnly="auth.session_required")
op("mfa.status", "GET", "/api/v1/me/mfa", "Show whether two-factor sign-in is on", scope="user", out="R:mfaStatus")
op("mfa.verify", "POST", "/api/v1/me/mfa/verify", "Confirm a sign-in with a second factor", "code:s!", scope="user",
   out="R:authResult")

# --- metrics ------------------------------------------------------------------------
MET = P + "/runs/{runId}/metrics"
op("metrics.exemplars", "POST", MET + "/exemplars", "List sample requests behind a metric value",
   "metric:s! from:dt to:dt limit:i=20 filters:o", out="R:exemplars")
op("metrics.list", "GET", MET, "List the metrics a run recorded", out="R:metricList")
op("metrics.query", "POST", MET + "/query", "Read the time series of a metric",
   "metric:s! aggregation:e(avg|min|max|p50|p90|p95|p99|rate|count)=p95 resolutionSeconds:i tags:[s] from:dt to:dt filters:o",
   out="R:metricSeries", d={"tags": "Tag filters written key=value"})
op("metrics.summary", "GET", MET + "/summary", "Summarise the metrics of a run", out="R:metricSummary")

# --- notification ------------------------------------------------------------------------
NO = "/api/v1/notifications"
op("notification.delivery_get", "GET", NO + "/deliveries/{deliveryId}", "Show a delivery to a destination", out="R:delivery")
op("notification.delivery_list", "GET", NO + "/deliveries", "List deliveries to destinations",
   f"destinationId:u status:e(pending|delivered|failed) {LIST} sort:e(lastAttemptAt|-lastAttemptAt)=-lastAttemptAt since:dt until:dt", out="L:delivery")
op("notification.delivery_replay", "POST", NO + "/deliveries/{deliveryId}/replay", "Send a delivery again", out="R:delivery")
op("notification.destination_create", "POST", NO + "/destinations", "Add a destination for notifications",
   "name:s! kind:e(webhook|slack|teams|email|pagerduty)! endpoint:s! signingSecret:s topics:[s] headers:o retryPolicy:o description:s", out="R:destination")
op("notification.destination_delete", "DELETE", NO + "/destinations/{destinationId}", "Delete a destination")
op("notification.destination_get", "GET", NO + "/destinations/{destinationId}", "Show a destination", out="R:destination")
op("notification.destination_list", "GET", NO + "/destinations", "List the destinations",
   "kind:e(webhook|slack|teams|email|pagerduty) cursor:s limit:i=50", out="L:destination")
op("notification.destination_rotate_secret", "POST", NO + "/destinations/{destinationId}/rotate-secret",
   "Replace the signing secret of a destination", out="O:signingSecret:s! rotatedAt:dt!")
op("notification.destination_set_enabled", "POST", NO + "/destinations/{destinationId}/enabled",
   "Turn a destination on or off", "enabled:b!", out="R:destination")
op("notification.destination_test", "POST", NO + "/destinations/{destinationId}/test", "Send a test notification",
   out="R:delivery")
op("notification.destination_update", "PATCH", NO + "/destinations/{destinationId}", "Change a destination",
   "name:s endpoint:s topics:[s] headers:o retryPolicy:o description:s", out="R:destination")
op("notification.list", "GET", NO, "List your notifications", f"unreadOnly:b topic:s projectId:u {LIST} sort:e(createdAt|-createdAt)=-createdAt since:dt", out="L:notification")
op("notification.mark_read", "POST", NO + "/read", "Mark notifications as read", "notificationIds:[s] all:b", st=204,
   d={"all": "Mark every notification as read"})
op("notification.org_rule_create", "POST", NO + "/rules", "Create a notification rule for the organization",
   "name:s! topics:[s]! destinationIds:[s]! minSeverity:e(info|warning|critical)=warning filters:o cooldownMinutes:i=15 conditions:[o]",
   out="R:notificationRule")
op("notification.org_rule_delete", "DELETE", NO + "/rules/{ruleId}", "Delete a notification rule of the organization")
op("notification.org_rule_list", "GET", NO + "/rules", "List the notification rules of the organization", "topic:s enabled:b cursor:s limit:i=50",
   out="L:notificationRule")
op("notification.org_rule_update", "PATCH", NO + "/rules/{ruleId}", "Change a notification rule of the organization",
   "name:s topics:[s] destinationIds:[s] enabled:b cooldownMinutes:i conditions:[o] filters:o", out="R:notificationRule")
op("notification.preferences_get", "GET", NO + "/preferences", "Show how you get notifications", out="R:notificationPreferences")
op("notification.preferences_set", "PUT", NO + "/preferences", "Choose how you get notifications",
   "channels:o! mutedTopics:[s] digest:e(off|daily|weekly)=daily", out="R:notificationPreferences")
PR = P + "/notification-rules"
op("notification.project_rule_create", "POST", PR, "Create a notification rule for a project",
   "name:s! topics:[s]! destinationIds:[s]! minSeverity:e(info|warning|critical)=warning cooldownMinutes:i=15 conditions:[o] filters:o", out="R:notificationRule")
op("notification.project_rule_delete", "DELETE", PR + "/{ruleId}", "Delete a notification rule of a project")
op("notification.project_rule_list", "GET", PR, "List the notification rules of a project", "cursor:s limit:i=50", out="L:notificationRule")
op("notification.project_rule_update", "PATCH", PR + "/{ruleId}", "Change a notification rule of a project",
   "name:s topics:[s] destinationIds:[s] enabled:b cooldownMinutes:i conditions:[o] filters:o", out="R:notificationRule")
op("notification.subscribe", "POST", NO + "/subscriptions", "Follow a topic or an object", "topic:s! resourceId:u channels:o",
   out="R:notificationSubscription")
op("notification.subscription_update", "PUT", NO + "/subscriptions/{subscriptionId}", "Change how you follow a topic",
   "channels:o!", out="R:notificationSubscription")
op("notification.subscriptions_list", "GET", NO + "/subscriptions", "List what you follow", "topic:s cursor:s limit:i=50", out="L:notificationSubscription")
op("notification.topics", "GET", NO + "/topics", "List the notification topics", out="L:topic")
op("notification.unread_count", "GET", NO + "/unread-count", "Count your unread notifications", scope="user", out="R:unreadCount")
op("notification.unsubscribe", "DELETE", NO + "/subscriptions/{subscriptionId}", "Stop following a topic")
op("notification.unsubscribe_info", "GET", "/api/v1/public/unsubscribe/{unsubscribeToken}",
   "Show what an unsubscribe link stops", "unsubscribeToken:s~^[A-Za-z0-9_-]{20,128}$!", scope="public", out="R:unsubscribeInfo")
op("notification.unsubscribe_token", "POST", "/api/v1/public/unsubscribe/{unsubscribeToken}",
   "Stop emails with an unsubscribe link", "unsubscribeToken:s~^[A-Za-z0-9_-]{20,128}$!", scope="public", st=204)

# --- organization ------------------------------------------------------------------------
op("organization.cancel_deletion", "POST", "/api/v1/organization/cancel-deletion", "Keep an organization scheduled for deletion",
   out="R:organization")
op("organization.create_self", "POST", "/api/v1/organizations", "Create an organization of your own",
   "name:s! slug:s~^[a-z0-9][a-z0-9-]{1,62}$ region:e(eu|us)=eu", scope="user", out="R:organization")
op("organization.delete", "DELETE", "/api/v1/organization", "Delete the organization after a grace period",
   "confirmSlug:s!", st=202, out="R:organization", d={"confirmSlug": "The slug of the organization, to confirm"})
op("organization.get", "GET", "/api/v1/organization", "Show the organization", out="R:organization")
op("organization.transfer_ownership", "POST", "/api/v1/organization/transfer-ownership",
   "Make another member the owner", "userId:u!", out="R:organization")
op("organization.update", "PATCH", "/api/v1/organization", "Change the organization",
   "name:s slug:s~^[a-z0-9][a-z0-9-]{1,62}$ billingEmail:s dataRetentionDays:i", out="R:organization")

# --- password_reset / permission / plan / policy ----------------------------------------------
op("password_reset.complete", "POST", "/api/v1/public/password-reset", "Set a new password with a reset link",
   "resetToken:s! newPassword:s! mfaCode:s", scope="public", st=204)
op("permission.matrix", "GET", "/api/v1/permissions/matrix", "Show which role holds which permission", out="R:permissionMatrix")
op("permission.simulate", "POST", "/api/v1/permissions/simulate", "Check whether a user holds a permission",
   "userId:u! permission:s! projectId:u", effect="read", out="R:permissionDecision",
   d={"permission": "Permission name, for example run.start"})
op("plan.catalog", "GET", "/api/v1/public/plans", "List the plans with their prices", "currency:e(eur|usd|gbp)",
   scope="public", out="L:plan")
op("plan.feature_offers", "GET", "/api/v1/plan/feature-offers", "Show which plans unlock a feature", "feature:s",
   out="L:featureOffer")
op("policy.get", "GET", "/api/v1/policy", "Show the security policy of the organization", out="R:policy")
op("policy.update", "PUT", "/api/v1/policy", "Change the security policy of the organization",
   "sessionLifetimeHours:i! requireMfa:b! allowedEmailDomains:[s] ipAllowList:[s] passwordMinLength:i=12 inviteExpiryDays:i=7 maxApiTokenDays:i passwordRules:o", out="R:policy")

# --- privacy ------------------------------------------------------------------------
op("privacy.delete_account", "POST", "/api/v1/me/delete", "Delete your account", "password:s! reason:s feedback:s", scope="user",
   out="R:accepted", sessionOnly="auth.session_required")
op("privacy.export_delete", "DELETE", "/api/v1/me/exports/{exportId}", "Delete an export of your data", scope="user")
op("privacy.export_download", "GET", "/api/v1/me/exports/{exportId}/download", "Download an export of your data",
   scope="user", out="file:application/zip")
op("privacy.export_list", "GET", "/api/v1/me/exports", "List the exports of your data", scope="user", out="L:privacyExport")
op("privacy.export_request", "POST", "/api/v1/me/exports", "Ask for an export of your data", "format:e(json|csv)=json includeRuns:b", scope="user",
   out="R:privacyExport")

# --- project ------------------------------------------------------------------------
op("project.create", "POST", "/api/v1/projects", "Create a project",
   "name:s! slug:s~^[a-z0-9][a-z0-9-]{1,62}$ description:s timezone:s runRetentionDays:i=365 maxVirtualUsers:i labels:o settings:o color:s~^#[0-9a-fA-F]{6}$", out="R:project")
op("project.delete", "DELETE", P, "Delete a project with its scenarios, runs and reports")
op("project.get", "GET", P, "Show a project", out="R:project")
op("project.group_add", "POST", P + "/groups", "Give a group a role in a project",
   "groupId:u! role:e(project_admin|editor|runner|viewer)!", out="R:projectGroup")
op("project.group_list", "GET", P + "/groups", "List the groups of a project", "cursor:s limit:i=50", out="L:projectGroup")
op("project.group_remove", "DELETE", P + "/groups/{groupId}", "Take a group out of a project")
op("project.group_update", "PATCH", P + "/groups/{groupId}", "Change the role of a group in a project",
   "role:e(project_admin|editor|runner|viewer)!", out="R:projectGroup")
op("project.list", "GET", "/api/v1/projects", "List the projects you can see", f"search:s archived:b {LIST} sort:e(createdAt|-createdAt|name|-name)=-createdAt", out="L:project")
op("project.member_add", "POST", P + "/members", "Give a user a role in a project",
   "userId:u! role:e(project_admin|editor|runner|viewer)! expiresAt:dt", out="R:projectMember")
op("project.member_list", "GET", P + "/members", "List the members of a project", f"{LIST} sort:e(email|-email|addedAt|-addedAt)=email", out="L:projectMember")
op("project.member_remove", "DELETE", P + "/members/{userId}", "Take a user out of a project")
op("project.member_update", "PATCH", P + "/members/{userId}", "Change the role of a user in a project",
   "role:e(project_admin|editor|runner|viewer)!", out="R:projectMember")
op("project.readiness_get", "GET", P + "/readiness", "Check what a project still needs before a load test", out="R:readiness")
op("project.target_add", "POST", P + "/targets", "Allow a host as a load-test target of a project", "hostname:s! note:s",
   out="R:projectTarget", d={"hostname": "Host name, for example api.example.com"})
op("project.target_list", "GET", P + "/targets", "List the load-test targets of a project", "cursor:s limit:i=50", out="L:projectTarget")
op("project.target_remove", "DELETE", P + "/targets/{targetId}", "Remove a load-test target from a project")
op("project.update", "PATCH", P, "Change a project",
   "name:s description:s timezone:s archived:b defaultEnvironmentId:u labels:o runRetentionDays:i maxVirtualUsers:i settings:o color:s~^#[0-9a-fA-F]{6}$", out="R:project")

# --- quota ------------------------------------------------------------------------
QM = "meter:e(ai_tokens|recordings|reports|runs)!"
op("quota.clear", "DELETE", "/api/v1/quotas/{meter}", "Remove a usage limit", QM + " projectId:u", out="R:quota",
   d={"meter": "Usage meter", "projectId": "Project of the limit (none: the organization's)"})
op("quota.list", "GET", "/api/v1/quotas", "List the usage limits and what is used", "projectId:u cursor:s limit:i=50", out="L:quota")
op("quota.set", "PUT", "/api/v1/quotas/{meter}", "Set a usage limit",
   QM + " limit:i! period:e(day|month)=month projectId:u warnAtPercent:i=80", out="R:quota",
   d={"meter": "Usage meter", "projectId": "Project of the limit (none: the organization's)"})

# --- recording ------------------------------------------------------------------------
RC = P + "/recordings"
RI = RC + "/{recordingId}"
op("recording.add_marker", "POST", RI + "/markers", "Mark a point in a recording", "label:s!", out="R:marker")
op("recording.analysis", "GET", RI + "/analysis", "Show the analysis of a recording", out="R:recordingAnalysis")
op("recording.analyze", "POST", RI + "/analyze", "Analyse a recording for dynamic values",
   "correlate:b=true", out="R:recordingAnalysis")
op("recording.browser_back", "POST", RI + "/browser/back", "Go back in the recording browser", out="R:browserState")
op("recording.browser_click", "POST", RI + "/browser/click", "Click an element in the recording browser",
   "selector:s! button:e(left|middle|right)=left", out="R:browserState", d={"selector": "CSS selector of the element"})
op("recording.browser_navigate", "POST", RI + "/browser/navigate", "Open a page in the recording browser", "url:s!",
   out="R:browserState", d={"url": "Address of the page"})
op("recording.browser_press", "POST", RI + "/browser/press", "Press a key in the recording browser", "key:s!",
   out="R:browserState", d={"key": "Key name, for example Enter or Tab"})
op("recording.browser_scroll", "POST", RI + "/browser/scroll", "Scroll the page in the recording browser",
   "deltaX:i deltaY:i!", out="R:browserState", d={"deltaX": "Pixels to the right", "deltaY": "Pixels down"})
op("recording.browser_select", "POST", RI + "/browser/select", "Choose options of a select element",
   "selector:s! values:[s]!", out="R:browserState", d={"selector": "CSS selector of the element", "values": "Options to choose"})
op("recording.browser_snapshot", "GET", RI + "/browser/snapshot", "Read the page of the recording browser",
   out="R:browserState")
op("recording.browser_type", "POST", RI + "/browser/type", "Type text into an element of the recording browser",
   "selector:s! text:s! submit:b", out="R:browserState", d={"selector": "CSS selector of the element", "text": "Text to type"})
op("recording.capture_screenshot", "POST", RI + "/browser/screenshot", "Take a screenshot of the recording browser",
   "fullPage:b", out="R:screenshotRef")
op("recording.delete", "DELETE", RI, "Delete a recording")
op("recording.export_har", "GET", RI + "/har", "Download a recording as a HAR file", out="file:application/json")
op("recording.generate", "POST", RI + "/generate", "Generate a scenario from a recording",
   "name:s! includeStatic:b thinkTime:e(none|recorded|fixed)=recorded", out="R:scenario")
op("recording.get", "GET", RI, "Show a recording", out="R:recording")
op("recording.list", "GET", RC, "List the recordings of a project",
   f"status:e(starting|recording|stopped|analyzing|ready|failed) {LIST} sort:e(createdAt|-createdAt|name|-name)=-createdAt createdBy:u", out="L:recording")
op("recording.proxy_access", "POST", RI + "/proxy-access", "Get credentials for the recording proxy", out="R:proxyAccess")
op("recording.proxy_ca", "GET", RC + "/proxy-ca", "Download the certificate of the recording proxy",
   out="file:application/x-pem-file")
op("recording.release_control", "POST", RI + "/control/release", "Hand the recording browser back", st=204)
op("recording.requests", "GET", RI + "/requests", "List the requests of a recording",
   f"host:s method:e(GET|POST|PUT|PATCH|DELETE|OPTIONS|HEAD) {LIST}", out="R:recordingRequests")
op("recording.screenshot", "GET", RI + "/screenshots/{screenshotId}", "Download a screenshot of a recording", "width:ie(640|1280|1920)",
   out="file:image/png")
op("recording.source_addresses", "GET", RI + "/source-addresses", "Show the addresses the recording browser uses",
   out="R:sourceAddresses")
op("recording.start", "POST", RC, "Start recording a browser session",
   "name:s! startUrl:s! browser:e(chromium|firefox)=chromium viewportWidth:i=1280 viewportHeight:i=800 maxDurationMinutes:i=60 headers:o userAgent:s", out="R:recording",
   meter="recordings")
op("recording.stop", "POST", RI + "/stop", "Stop a recording", out="R:recording")
op("recording.take_control", "POST", RI + "/control/take", "Take over the recording browser", st=204)
op("recording.update_rules", "PUT", RI + "/rules", "Set the rules that filter a recording", "rules:[o]!", out="R:recording")
op("recording.validate", "POST", RI + "/validate", "Replay a recording to validate it", "virtualUsers:i=1", out="R:validation",
   meter="runs")
op("recording.validation", "GET", RI + "/validation", "Show the result of a validation replay", out="R:validation")

# --- refund ------------------------------------------------------------------------
op("refund.list", "GET", "/api/v1/billing/refunds", "List refund requests", f"{LIST} sort:e(requestedAt|-requestedAt)=-requestedAt", out="L:refund")
op("refund.request", "POST", "/api/v1/billing/refunds", "Ask for a refund of an invoice",
   "invoiceId:u! reason:s! amountCents:i", out="R:refund")

# --- report ------------------------------------------------------------------------
RP = P + "/reports"
op("report.analyze", "POST", RP + "/{reportId}/analyze", "Let the assistant summarise a report", out="R:reportAnalysis",
   meter="ai_tokens")
op("report.delete", "DELETE", RP + "/{reportId}", "Delete a report")
op("report.download", "GET", RP + "/{reportId}/download", "Download a report",
   "format:e(pdf|html|json|csv|junit|markdown|zip)=pdf table:e(endpoints|timeseries|checks|thresholds|transactions)",
   out="file:application/octet-stream", d={"format": "File format", "table": "Table of the csv format"})
op("report.generate", "POST", RP, "Generate the report of a run", "runId:u! templateId:u title:s percentiles:[n] options:o", out="R:report",
   meter="reports")
op("report.get", "GET", RP + "/{reportId}", "Show a report", out="R:report")
op("report.list", "GET", RP, "List the reports of a project", f"runId:u {LIST} sort:e(createdAt|-createdAt)=-createdAt since:dt templateId:u", out="L:report")
op("report.run_export", "GET", P + "/runs/{runId}/export", "Export the results of a run",
   "format:e(junit|csv|json)!", out="file:application/xml", d={"format": "Export format"})
op("report.share_create", "POST", RP + "/{reportId}/shares", "Share a report by link", "expiresAt:dt note:s",
   out="R:reportShare")
op("report.share_list", "GET", RP + "/{reportId}/shares", "List the links to a report", "cursor:s limit:i=50", out="L:reportShare")
op("report.share_revoke", "DELETE", RP + "/{reportId}/shares/{shareId}", "Revoke a link to a report")
op("report.shared_download", "GET", "/api/v1/public/shared-reports/{shareToken}/download", "Download a shared report",
   "shareToken:s~^[A-Za-z0-9_-]{20,128}$! format:e(pdf|html|json|csv|junit|markdown|zip)=pdf", scope="public",
   out="file:application/octet-stream")
op("report.shared_get", "GET", "/api/v1/public/shared-reports/{shareToken}", "Show a shared report",
   "shareToken:s~^[A-Za-z0-9_-]{20,128}$!", scope="public", out="R:sharedReport")
RT = P + "/report-templates"
op("report.template_create", "POST", RT, "Create a report template", "name:s! sections:[s]! logoUploadId:u isDefault:b charts:[o] branding:o",
   out="R:reportTemplate")
op("report.template_delete", "DELETE", RT + "/{templateId}", "Delete a report template")
op("report.template_list", "GET", RT, "List the report templates of a project", "cursor:s limit:i=50", out="L:reportTemplate")
op("report.template_update", "PATCH", RT + "/{templateId}", "Change a report template",
   "name:s sections:[s] logoUploadId:u isDefault:b charts:[o] branding:o", out="R:reportTemplate")

# --- role ------------------------------------------------------------------------
op("role.create", "POST", "/api/v1/roles", "Create a custom role",
   "name:s! description:s scope:e(org|project)! permissions:[s]!", out="R:role")
op("role.delete", "DELETE", "/api/v1/roles/{roleId}", "Delete a custom role")
op("role.list", "GET", "/api/v1/roles", "List the roles", "scope:e(org|project) cursor:s limit:i=50", out="L:role")
op("role.update", "PATCH", "/api/v1/roles/{roleId}", "Change a custom role", "name:s description:s permissions:[s]",
   out="R:role")

# --- run ------------------------------------------------------------------------
RN = P + "/runs"
RR = RN + "/{runId}"
START_INPUTS = ("scenarioId:u! version:i testConfigId:u environmentId:u preflightRunId:u preflightOverride:s "
                "virtualUsers:i locations:[o] durationOverride:s~^([0-9]+(s|m|h))+$ holdBeforeLoad:b notes:s tags:[s] "
                "rampUpSeconds:i variables:o thresholds:[o] commitSha:s~^[0-9a-f]{7,40}$ branch:s")
op("run.compare_trace", "POST", RR + "/traces/{traceId}/compare", "Compare a trace of a run with the same request of another run",
   "traceId:s~^[0-9a-f]{16,32}$! baseRunId:u!", out="R:traceCompare", d={"traceId": "Trace id (hexadecimal)"})
op("run.debug", "POST", RN + "/debug", "Run a scenario once with one virtual user and full logs",
   "scenarioId:u! version:i environmentId:u iterations:i=1 timeoutSeconds:i=300 variables:o", out="run", meter="runs")
op("run.egress_ips", "GET", "/api/v1/runs/egress-ips", "List the addresses load generators send from", out="R:egressIps")
op("run.error_sample", "GET", RR + "/error-samples/{sampleId}", "Show one failed request of a run", out="R:errorSample")
op("run.error_samples", "GET", RR + "/error-samples", "List failed requests of a run",
   f"errorCode:s requestName:s {LIST} httpStatus:i sort:e(occurredAt|-occurredAt)=-occurredAt", out="L:errorSample")
op("run.errors", "GET", RR + "/errors", "Summarise the errors of a run", "groupBy:e(code|request|location)=code top:i=20",
   out="R:runErrors")
op("run.estimate", "POST", RN + "/estimate", "Estimate the cost of a run",
   "testConfigId:u! virtualUsers:i durationOverride:s~^([0-9]+(s|m|h))+$ locations:[o] rampUpSeconds:i", effect="read", out="R:runEstimate")
op("run.get", "GET", RR, "Show a run", out="run",
   desc="Returns the run with its status, verdict, thresholds and load settings. Poll it to follow a run.")
op("run.list", "GET", RN, "List the runs of a project",
   f"scenarioId:u status:e(queued|preparing|running|stopping|finished|failed|aborted) verdict:e(pass|fail|inconclusive) "
   f"preflight:b since:dt {LIST} createdBy:u until:dt sort:e(number|-number|startedAt|-startedAt)=-number", out="L:runSummary", d={"preflight": "Only preflights (true) or only tests (false)"})
op("run.logs", "GET", RR + "/logs", "Read the logs of a run", f"level:e(debug|info|warning|error) {LIST} vu:i iteration:i search:s", out="R:runLogs")
op("run.policy_get", "GET", "/api/v1/run-policy", "Show the run policy of the organization", out="R:runPolicy")
op("run.policy_update", "PUT", "/api/v1/run-policy", "Change the run policy of the organization",
   "requirePreflight:b! preflightMaxAgeHours:i=24 maxVirtualUsers:i maxDurationMinutes:i allowedLocations:[s]",
   out="R:runPolicy")
op("run.preflight", "POST", RN + "/preflight", "Start a preflight: a short run with a few virtual users",
   "scenarioId:u! version:i testConfigId:u environmentId:u vus:i=5 iterations:i=3", out="run", meter="runs",
   d={"vus": "Virtual users of the preflight", "iterations": "Iterations per virtual user"},
   desc="Starts a preflight of a scenario version with a test configuration and an environment. A passed preflight "
        "can be named in preflightRunId of run start when the run policy requires one.")
op("run.preflight_result", "GET", RR + "/preflight", "Show the result of a preflight", out="preflight")
op("run.samples", "POST", RR + "/samples", "Read raw samples of a metric", "metric:s! from:dt to:dt limit:i=1000 vu:i filters:o",
   out="R:samples")
op("run.screenshot", "GET", RR + "/screenshots/{screenshotId}", "Download a screenshot of a browser run",
   out="file:image/png")
op("run.start", "POST", RN, "Start a load test", START_INPUTS, out="run", meter="runs",
   d={"virtualUsers": "Virtual users (overrides the test configuration)",
      "locations": "Load locations with their shares (overrides the test configuration)",
      "durationOverride": "Length of the load, for example 10m (overrides the test configuration)",
      "preflightRunId": "Passed preflight to start with, when the run policy requires one",
      "preflightOverride": "Reason to start without the required preflight (needs the permission run.preflight_override)",
      "holdBeforeLoad": "Prepare the load generators and wait for run start-load",
      "notes": "Notes shown with the run"},
   desc="Starts a run of a scenario version with a test configuration and an environment. The run is queued, "
        "prepared on the load generators and then runs its load.")
op("run.start_load", "POST", RR + "/start-load", "Start the load of a run that holds before it", out="run")
op("run.stop", "POST", RR + "/stop", "Stop a run", "mode:e(graceful|immediate)=graceful", out="run",
   d={"mode": "Stop mode"},
   desc="Stops a run. graceful lets the virtual users finish their iteration; immediate ends them at once.")
op("run.trace", "GET", RR + "/traces/{traceId}", "Show a trace of a request of a run",
   "traceId:s~^[0-9a-f]{16,32}$!", out="R:trace", d={"traceId": "Trace id (hexadecimal)"})
op("run.warning_level_get", "GET", "/api/v1/run-warning-level", "Show how eagerly runs warn", out="R:warningLevel")
op("run.warning_level_update", "PUT", "/api/v1/run-warning-level", "Change how eagerly runs warn",
   "level:e(off|low|normal|strict)!", out="R:warningLevel")

# --- runner_image ------------------------------------------------------------------------
op("runner_image.build", "POST", "/api/v1/runner-images/{imageId}/build", "Build a runner image", out="R:runnerImage")
op("runner_image.create", "POST", "/api/v1/runner-images", "Create a runner image with extensions",
   "name:s! baseImage:s! extensions:[s]!", out="R:runnerImage",
   d={"extensions": "Engine extensions, written module@version"})
op("runner_image.list", "GET", "/api/v1/runner-images", "List the runner images", "status:e(draft|building|ready|failed) cursor:s limit:i=50", out="L:runnerImage")

# --- scenario ------------------------------------------------------------------------
SC = P + "/scenarios"
SI = SC + "/{scenarioId}"
op("scenario.apply_fixes", "POST", SI + "/fixes", "Apply suggested fixes to the draft of a scenario",
   "fixIds:[s]! fromRunId:u", out="R:scenario")
op("scenario.compile", "POST", SI + "/compile", "Compile a version of a scenario", "version:i", effect="read",
   out="R:compileResult")
op("scenario.compile_draft", "POST", SI + "/draft/compile", "Compile the draft of a scenario", effect="read",
   out="R:compileResult")
op("scenario.create", "POST", SC, "Create a scenario",
   "name:s! description:s language:e(javascript|typescript|workflow)=workflow source:s tags:[s] options:o variables:o", out="R:scenario")
op("scenario.delete", "DELETE", SI, "Delete a scenario with its versions")
op("scenario.diff", "POST", SI + "/diff", "Compare two versions of a scenario", "fromVersion:i! toVersion:i", out="R:scenarioDiff")
op("scenario.diff_draft", "GET", SI + "/draft/diff", "Compare the draft with the latest version", out="R:scenarioDiff")
op("scenario.duplicate", "POST", SI + "/duplicate", "Copy a scenario", "name:s! targetProjectId:u", out="R:scenario")
op("scenario.examples", "GET", "/api/v1/scenario-examples", "List example scenarios to start from",
   "language:e(javascript|typescript|workflow) cursor:s limit:i=50", out="L:scenarioExample")
op("scenario.get", "GET", SI, "Show a scenario", out="R:scenario")
op("scenario.get_version", "GET", SI + "/versions/{version}", "Show one version of a scenario",
   "version:i! includeSource:b", out="R:scenarioVersion", d={"version": "Version number"})
op("scenario.import", "POST", SC + "/import", "Import a scenario from an uploaded file",
   "uploadId:u! name:s format:e(k6|har|postman|openapi|jmeter)! scenarioId:u", out="R:scenario",
   d={"scenarioId": "Existing scenario that gets the import as a new version"},
   desc="Creates a scenario, or a new version of one, from an uploaded k6 script, HAR, Postman collection, "
        "OpenAPI document or JMeter plan.")
op("scenario.list", "GET", SC, "List the scenarios of a project", f"search:s tag:s archived:b {LIST} sort:e(createdAt|-createdAt|name|-name)=-createdAt", out="L:scenario")
op("scenario.list_versions", "GET", SI + "/versions", "List the versions of a scenario", f"{LIST} sort:e(version|-version)=-version", out="L:scenarioVersion")
op("scenario.patch_ir", "PATCH", SI + "/draft", "Edit the draft of a scenario with patch operations",
   "operations:[o]! baseRevision:i", out="R:scenario", d={"operations": "JSON Patch operations on the workflow"})
op("scenario.preview_fake_data", "POST", SI + "/fake-data/preview", "Preview generated test data",
   "fields:[o]! rows:i=5 locale:s", effect="read", out="R:fakeData")
op("scenario.read_part", "GET", SI + "/draft/parts", "Read one part of the draft of a scenario",
   "path:s! version:i", out="R:scenarioPart", d={"path": "Path of the part, for example flows/checkout"})
op("scenario.restore_version", "POST", SI + "/versions/{version}/restore", "Make an earlier version the draft",
   "version:i!", out="R:scenario", d={"version": "Version number"})
op("scenario.save_version", "POST", SI + "/versions", "Save the draft as a new version", "message:s",
   out="R:scenarioVersion")
op("scenario.suggest_fake_data", "POST", SI + "/fake-data/suggest", "Suggest generated test data for the inputs",
   "locale:s", effect="read", out="R:fakeData")
op("scenario.update", "PATCH", SI, "Change the name, description or tags of a scenario",
   "name:s description:s tags:[s] archived:b", out="R:scenario")
op("scenario.validate", "POST", SI + "/validate", "Check a scenario for mistakes", "version:i", effect="read",
   out="R:validation")

# --- schedule / script / secret ---------------------------------------------------------
SH = P + "/schedules"
op("schedule.create", "POST", SH, "Schedule runs of a test configuration",
   "name:s! testConfigId:u! environmentId:u cron:s! timezone:s=UTC maxConsecutiveFailures:i=3 notifyOnFailure:b=true variables:o description:s", out="R:schedule",
   d={"cron": "Cron expression, for example 0 3 * * 1-5"})
op("schedule.delete", "DELETE", SH + "/{scheduleId}", "Delete a schedule")
op("schedule.get", "GET", SH + "/{scheduleId}", "Show a schedule", out="R:schedule")
op("schedule.list", "GET", SH, "List the schedules of a project", "cursor:s limit:i=50 sort:e(name|-name|nextRunAt|-nextRunAt)=name testConfigId:u", out="L:schedule")
op("schedule.pause", "POST", SH + "/{scheduleId}/pause", "Pause or resume a schedule", "paused:b!", out="R:schedule")
op("schedule.update", "PATCH", SH + "/{scheduleId}", "Change a schedule",
   "name:s testConfigId:u environmentId:u cron:s timezone:s maxConsecutiveFailures:i notifyOnFailure:b variables:o description:s", out="R:schedule",
   d={"cron": "Cron expression, for example 0 3 * * 1-5"})
op("script.check", "POST", P + "/scripts/check", "Check a test script for errors",
   "source:s! language:e(javascript|typescript)=javascript", effect="read", out="R:scriptCheck")
SE = P + "/secrets"
op("secret.create", "POST", SE, "Store a secret", "name:s~^[A-Z][A-Z0-9_]*$! value:s! environmentId:u description:s",
   out="R:secret", sessionOnly="auth.session_required")
op("secret.delete", "DELETE", SE + "/{secretId}", "Delete a secret")
op("secret.list", "GET", SE, "List the secrets of a project (names only)", "environmentId:u cursor:s limit:i=50", out="L:secret")
op("secret.rotate_keys", "POST", SE + "/rotate-keys", "Encrypt the secrets of a project with a new key", out="O:rotated:i! keyVersion:i!")
op("secret.update", "PATCH", SE + "/{secretId}", "Replace the value of a secret", "value:s! description:s", out="R:secret",
   sessionOnly="auth.session_required")

# --- service_account ------------------------------------------------------------------------
SA = "/api/v1/service-accounts"
op("service_account.create", "POST", SA, "Create a service account for automation", "name:s! description:s roleId:u!",
   out="R:serviceAccount")
op("service_account.delete", "DELETE", SA + "/{serviceAccountId}", "Delete a service account with its tokens")
op("service_account.disable", "POST", SA + "/{serviceAccountId}/disable", "Stop a service account from signing in",
   out="R:serviceAccount")
op("service_account.enable", "POST", SA + "/{serviceAccountId}/enable", "Let a service account sign in again",
   out="R:serviceAccount")
op("service_account.get", "GET", SA + "/{serviceAccountId}", "Show a service account", out="R:serviceAccount")
op("service_account.list", "GET", SA, "List the service accounts", f"{LIST} sort:e(createdAt|-createdAt|name|-name)=-createdAt", out="L:serviceAccount")
op("service_account.token_create", "POST", SA + "/{serviceAccountId}/tokens", "Create a token for a service account",
   "name:s! expiresAt:dt restrictions:o description:s", out="R:serviceToken", sessionOnly="auth.session_required")
op("service_account.token_revoke", "DELETE", SA + "/{serviceAccountId}/tokens/{tokenId}", "Revoke a token of a service account")
op("service_account.token_rotate", "POST", SA + "/{serviceAccountId}/tokens/{tokenId}/rotate",
   "Replace a token of a service account", "expiresAt:dt", out="R:serviceToken", sessionOnly="auth.session_required")
op("service_account.update", "PATCH", SA + "/{serviceAccountId}", "Change a service account",
   "name:s description:s roleId:u", out="R:serviceAccount")

# --- session / settings / signup / site ---------------------------------------------------
op("session.current", "GET", "/api/v1/session", "Show who you are signed in as", scope="user", out="R:currentSession")
op("session.list", "GET", "/api/v1/sessions", "List your sessions", scope="user", out="L:session")
op("session.revoke", "DELETE", "/api/v1/sessions/{sessionId}", "End one of your sessions", scope="user")
op("session.revoke_others", "POST", "/api/v1/sessions/revoke-others", "End all your other sessions", scope="user", out="O:revoked:i!")
op("session.stop_impersonation", "DELETE", "/api/v1/session/impersonation", "Stop acting as another user", scope="user",
   out="R:currentSession")
op("session.switch_organization", "POST", "/api/v1/session/organization", "Switch to another organization",
   "organizationId:u!", scope="user", out="R:currentSession")
op("settings.icon_get", "GET", "/api/v1/public/settings/icon", "Download the icon of the site", scope="public",
   out="file:image/png")
op("settings.logo_get", "GET", "/api/v1/public/settings/logo", "Download the logo of the site",
   "variant:e(light|dark)=light", scope="public", out="file:image/svg+xml")
op("settings.notice", "GET", "/api/v1/public/settings/notice", "Show the current notice of the site", scope="public",
   out="R:notice")
op("signup.options", "GET", "/api/v1/public/signup/options", "Show how you can sign up", scope="public", out="R:signupOptions")
op("signup.resend", "POST", "/api/v1/public/signup/{signupId}/resend", "Send the sign-up email again", scope="public",
   st=204)
op("signup.start", "POST", "/api/v1/public/signup", "Sign up with your email",
   "email:email! name:s! plan:s region:e(eu|us)=eu acceptTerms:b! utm:o company:s locale:s referralCode:s", scope="public", out="R:signupState")
op("signup.verify", "POST", "/api/v1/public/signup/{signupId}/verify", "Confirm your email and create the account",
   "code:s~^[0-9]{6}$! password:s!", scope="public", out="R:authResult")
op("site.public_config", "GET", "/api/v1/public/site/config", "Show the public settings of the site", scope="public",
   out="R:siteConfig")
op("site.security_txt", "GET", "/api/v1/public/site/security.txt", "Download the security contact file", scope="public",
   out="file:text/plain")

# --- slo ------------------------------------------------------------------------
op("slo.delete", "DELETE", P + "/scenarios/{scenarioId}/slos/{metric}", "Delete a service level objective",
   "metric:s~^[a-z][a-z0-9_]*$!")
op("slo.report", "GET", P + "/scenarios/{scenarioId}/slo-report", "Report how the runs met their objectives",
   "from:dt to:dt", out="R:sloReport")
op("slo.set", "PUT", P + "/scenarios/{scenarioId}/slos/{metric}", "Set a service level objective",
   "metric:s~^[a-z][a-z0-9_]*$! objective:n! window:e(7d|30d|90d)=30d", out="R:slo",
   d={"objective": "Target value of the metric"})

# --- status_page ------------------------------------------------------------------------
SP = "/api/v1/status-pages"
op("status_page.check_options", "GET", SP + "/check-options", "List the checks a status page can show", out="R:statusPageOptions")
op("status_page.create", "POST", SP, "Create a status page",
   "name:s! slug:s~^[a-z0-9][a-z0-9-]{1,62}$! checkIds:[s]! customDomain:s theme:o components:[o] description:s", out="R:statusPage")
op("status_page.delete", "DELETE", SP + "/{statusPageId}", "Delete a status page")
op("status_page.get", "GET", SP + "/{statusPageId}", "Show a status page", out="R:statusPage")
op("status_page.list", "GET", SP, "List the status pages", "published:b cursor:s limit:i=50", out="L:statusPage")
op("status_page.public_get", "GET", "/api/v1/public/status-pages/{slug}", "Show a published status page",
   "slug:s~^[a-z0-9][a-z0-9-]{1,62}$! locale:s", scope="public", out="R:publicStatusPage")
op("status_page.publish", "POST", SP + "/{statusPageId}/publish", "Publish or unpublish a status page", "published:b!",
   out="R:statusPage")
op("status_page.update", "PATCH", SP + "/{statusPageId}", "Change a status page",
   "name:s checkIds:[s] customDomain:s theme:o components:[o] description:s", out="R:statusPage")

# --- subscription ------------------------------------------------------------------------
SU = "/api/v1/subscription"
op("subscription.addon_set", "PUT", SU + "/addons/{addonCode}", "Add or change an add-on",
   "addonCode:s~^[a-z0-9_]+$! quantity:i!", out="R:subscription", d={"addonCode": "Add-on code"})
op("subscription.cancel", "POST", SU + "/cancel", "Cancel the subscription at the end of the period",
   "reason:s feedback:s survey:o", out="R:subscription")
op("subscription.cancel_change", "DELETE", SU + "/pending-change", "Cancel a scheduled plan change", st=200,
   out="R:subscription")
op("subscription.change_list", "GET", SU + "/changes", "List the plan changes", "cursor:s limit:i=50", out="L:planChange")
op("subscription.change_plan", "POST", SU + "/plan", "Change the plan", "plan:s! billingPeriod:e(monthly|yearly)",
   out="R:planChange")
op("subscription.change_preview", "POST", SU + "/plan/preview", "Preview the price of a plan change",
   "plan:s! billingPeriod:e(monthly|yearly)", effect="read", out="R:changePreview")
op("subscription.get", "GET", SU, "Show the subscription", out="R:subscription")
op("subscription.overage_disable", "POST", SU + "/overage/disable", "Stop paying for use beyond the plan",
   out="R:subscription")
op("subscription.overage_enable", "POST", SU + "/overage/enable", "Allow paid use beyond the plan", "capCents:i",
   out="R:subscription", d={"capCents": "Highest overage amount per month, in cents"})
op("subscription.pause", "POST", SU + "/pause", "Pause the subscription", "resumeAt:dt", out="R:subscription")
op("subscription.resume", "POST", SU + "/resume", "Resume a paused subscription", out="R:subscription")

# --- sut / sut_query ------------------------------------------------------------------------
op("sut.metrics", "POST", P + "/runs/{runId}/sut-metrics", "Show metrics of the system under test during a run",
   "queryIds:[s]", out="R:sutMetrics")
SQ = P + "/sut-queries"
op("sut_query.create", "POST", SQ, "Add a query for metrics of the system under test",
   "name:s! source:e(prometheus|cloudwatch|datadog)! expression:s! unit:s scale:n=1 labels:o description:s", out="R:sutQuery")
op("sut_query.delete", "DELETE", SQ + "/{queryId}", "Delete a query")
op("sut_query.list", "GET", SQ, "List the queries of a project", "cursor:s limit:i=50", out="L:sutQuery")
op("sut_query.update", "PATCH", SQ + "/{queryId}", "Change a query", "name:s expression:s unit:s enabled:b scale:n labels:o description:s", out="R:sutQuery")

# --- synthetic ------------------------------------------------------------------------
SY = P + "/synthetic"
CK = SY + "/checks/{checkId}"
op("synthetic.availability", "GET", CK + "/availability", "Show the availability of a check", "from:dt to:dt",
   out="R:availability")
op("synthetic.availability_bulk", "POST", SY + "/availability", "Show the availability of several checks",
   "checkIds:[s]! from:dt to:dt", effect="read", out="L:availability")
op("synthetic.create_check", "POST", SY + "/checks", "Create a synthetic check",
   "name:s! kind:e(http|browser|dns|tcp)! target:s! intervalSeconds:i=300 zones:[s]! assertions:[o] timeoutMs:i=10000 retries:i=1 expectedStatus:i=200 method:e(GET|POST|PUT|PATCH|DELETE|HEAD)=GET body:s followRedirects:b=true headers:o steps:[o] degradedLatencyMs:n description:s", out="R:check")
op("synthetic.delete_check", "DELETE", CK, "Delete a synthetic check")
op("synthetic.evidence", "GET", CK + "/executions/{executionId}/evidence", "Download the evidence of an execution",
   out="file:application/zip")
op("synthetic.execution", "GET", CK + "/executions/{executionId}", "Show one execution of a check", out="R:execution")
op("synthetic.get_check", "GET", CK, "Show a synthetic check", out="R:check")
op("synthetic.list_checks", "GET", SY + "/checks", "List the synthetic checks of a project",
   f"kind:e(http|browser|dns|tcp) {LIST} sort:e(createdAt|-createdAt|name|-name)=-createdAt", out="L:check")
op("synthetic.pause_check", "POST", CK + "/pause", "Pause or resume a check", "paused:b!", out="R:check")
op("synthetic.results", "GET", CK + "/results", "List the results of a check",
   f"zone:s status:e(up|down|degraded) from:dt to:dt {LIST} sort:e(at|-at)=-at", out="L:checkResult")
op("synthetic.run_check", "POST", CK + "/run", "Run a check now", "zones:[s]", st=202, out="R:execution")
op("synthetic.run_impact", "GET", RR + "/synthetic-impact", "Show how a run affected the synthetic checks",
   out="R:runImpact")
op("synthetic.status", "GET", SY + "/status", "Summarise the state of all checks", out="R:syntheticStatus")
op("synthetic.update_check", "PATCH", CK, "Change a synthetic check",
   "name:s target:s intervalSeconds:i zones:[s] assertions:[o] timeoutMs:i retries:i expectedStatus:i method:e(GET|POST|PUT|PATCH|DELETE|HEAD) body:s followRedirects:b headers:o steps:[o] degradedLatencyMs:n description:s", out="R:check")
op("synthetic.zones", "GET", "/api/v1/synthetic/zones", "List the zones checks run from", out="L:zone")

# --- system ------------------------------------------------------------------------
op("system.info", "GET", "/api/v1/system/info", "Show the version of the server", scope="public", out="R:systemInfo")

# --- test_config ------------------------------------------------------------------------
TC = P + "/test-configs"
TCI = TC + "/{testConfigId}"
TC_FIELDS = ("profile:e(load|stress|soak|spike|breakpoint|smoke|custom) virtualUsers:i duration:s~^([0-9]+(s|m|h))+$ "
             "stages:[o] thresholds:[o] locations:[o] environmentId:u gracefulStop:s")
op("test_config.create", "POST", TC, "Create a test configuration for a scenario",
   f"name:s! scenarioId:u! description:s {TC_FIELDS} maxVUs:i rampUpSeconds:i iterations:i thinkTimeMs:i httpTimeoutSeconds:i=60 discardResponseBodies:b userAgent:s flows:[o] options:o gracefulRampDown:s~^([0-9]+(s|m|h))+$", out="R:testConfig",
   d={"duration": "Length of the load, for example 10m", "gracefulStop": "Time given to iterations at the end, for example 30s"})
op("test_config.delete", "DELETE", TCI, "Delete a test configuration")
op("test_config.expand", "GET", TCI + "/expanded", "Show a test configuration with every default filled in",
   "environmentId:u", out="R:testConfig")
op("test_config.get", "GET", TCI, "Show a test configuration", out="R:testConfig")
op("test_config.list", "GET", TC, "List the test configurations of a project", f"scenarioId:u {LIST} sort:e(createdAt|-createdAt|name|-name)=-createdAt environmentId:u", out="L:testConfig")
op("test_config.profiles", "GET", "/api/v1/load-profiles", "List the load profiles", out="L:loadProfile")
op("test_config.update", "PATCH", TCI, "Change a test configuration", f"name:s description:s {TC_FIELDS} maxVUs:i rampUpSeconds:i iterations:i thinkTimeMs:i httpTimeoutSeconds:i discardResponseBodies:b userAgent:s flows:[o] options:o gracefulRampDown:s~^([0-9]+(s|m|h))+$",
   out="R:testConfig",
   d={"duration": "Length of the load, for example 10m", "gracefulStop": "Time given to iterations at the end, for example 30s"})

# --- tools / trial / ui / upload / usage ------------------------------------------------------
op("tools.load", None, None, "Load more tools into the conversation", "names:[s]!", out="L:toolDescription")
op("tools.search", None, None, "Search the tools the assistant can use", "query:s! limit:i=10", out="L:toolDescription")
op("trial.start", "POST", "/api/v1/trial", "Start a trial of a higher plan", "plan:s!", out="R:trial")
op("ui.ask", None, None, "Ask the user a question in the web interface",
   "question:s! choices:[s] allowFreeText:b", out="O:answer:s!")
op("ui.highlight", None, None, "Highlight an element of the web interface", "target:s! key:s message:s", out="R:uiResult")
op("ui.navigate", None, None, "Open a page of the web interface", "route:s! params:o", out="R:uiResult")
op("ui.open_panel", None, None, "Open a panel of the web interface", "panel:s! values:o", out="R:uiResult")
op("upload.create", "POST", "/api/v1/uploads", "Upload a file", "filename:s!", body="stream", out="R:upload",
   d={"filename": "File name the platform keeps"},
   desc="Takes the raw file as the request body and answers with an upload whose id can be passed once, "
        "within 24 hours, to the operation that reads the file.")
op("usage.export", "GET", "/api/v1/usage/export", "Export usage as CSV", "from:dt! to:dt!", out="file:text/csv")
op("usage.overage", "GET", "/api/v1/usage/overage", "Show the use beyond the plan in this period", "period:e(current|previous)=current", out="R:overage")
op("usage.report", "POST", "/api/v1/usage/report", "Report usage by project, user or day",
   "groupBy:e(project|user|day)=project from:dt to:dt", out="R:usageReport")
op("usage.summary", "GET", "/api/v1/usage/summary", "Summarise usage of this period", "period:e(current|previous)=current projectId:u", out="R:usageSummary")

# --- user ------------------------------------------------------------------------
US = "/api/v1/users"
UI = US + "/{userId}"
op("user.activate", "POST", UI + "/activate", "Let a suspended user sign in again", out="R:user")
op("user.change_role", "PUT", UI + "/role", "Change the organization role of a user", "role:e(owner|admin|member|billing|viewer)!",
   out="R:user")
op("user.get", "GET", UI, "Show a user", out="R:user")
op("user.impersonate", "POST", UI + "/impersonate", "Act as a user to help them", "reason:s! ticketRef:s", out="R:currentSession",
   sessionOnly="auth.session_required")
op("user.invite", "POST", US + "/invite", "Invite someone to the organization",
   "email:email! role:e(admin|member|billing|viewer)=member groupIds:[s] projectRoles:[o] message:s", out="R:invitation")
op("user.list", "GET", US, "List the users of the organization",
   f"search:s status:e(invited|active|suspended|removed) {LIST} sort:e(email|-email|lastLoginAt|-lastLoginAt)=email", out="L:user")
op("user.login_history", "GET", UI + "/login-history", "List the recent sign-ins of a user", f"{LIST} sort:e(at|-at)=-at since:dt", out="L:loginEvent")
op("user.remove", "DELETE", UI, "Remove a user from the organization")
op("user.reset_mfa", "POST", UI + "/mfa/reset", "Turn off two-factor sign-in of a user", out="R:user")
op("user.reset_password", "POST", UI + "/reset-password", "Send a user a password reset link", "locale:s", st=204)
op("user.session_list", "GET", UI + "/sessions", "List the sessions of a user", "cursor:s limit:i=50", out="L:session")
op("user.session_revoke", "DELETE", UI + "/sessions/{sessionId}", "End a session of a user")
op("user.suspend", "POST", UI + "/suspend", "Stop a user from signing in", "reason:s", out="R:user")

# Queries that take their input as a JSON body but change nothing.
READ_ONLY_POSTS = {
    "analysis.breakdown", "analysis.compare", "analysis.heatmap", "analysis.histogram", "analysis.timings",
    "guide.search", "metrics.exemplars", "metrics.query", "run.compare_trace", "run.samples", "scenario.diff",
    "sut.metrics", "usage.report",
}
for _spec in OPS:
    if _spec["name"] in READ_ONLY_POSTS:
        _spec["effect"] = "read"
