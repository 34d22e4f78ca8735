"""The value records: filter conditions, aggregate specs, tenant contexts,
query interceptors, write scopes, and the classification enumerations."""
import uuid

import pytest

from vantiro import (AggregateOp, AggregateSpec, ComplianceTag, DataClassification, DataClassificationPolicy,
                     DataRetentionEnforcer, FilterCondition, MaskingStrategy, ModelRetentionPolicy, QueryInterceptor,
                     RetentionAction, RetentionPolicy, TenantContext, WriteScope)


@pytest.mark.parametrize("spelling, name", [
    ("eq", "eq"), ("==", "eq"), ("=", "eq"), ("<>", "ne"), ("!=", "ne"), (">", "gt"), (">=", "gte"), ("<", "lt"),
    ("<=", "lte"), ("like", "like"), ("in", "in"), ("is_null", "is_null"), ("is_not_null", "is_not_null"),
])
def test_filter_operator_spellings(spelling, name):
    assert FilterCondition("c", spelling).operator == name


def test_filter_condition_values_and_errors():
    assert repr(FilterCondition("deleted_at", "is_null")) == 'FilterCondition("deleted_at", "is_null", "[]")'
    assert repr(FilterCondition("s", "in", ["active", 18])) == \
        'FilterCondition("s", "in", "[String(\\"active\\"), Integer(18)]")'
    for bad in ["EQ", "in_list", " eq"]:
        with pytest.raises(ValueError) as e:
            FilterCondition("c", bad)
        assert str(e.value) == f'unknown filter operator: "{bad}"'
    # The operator is checked before the value is converted.
    with pytest.raises(ValueError):
        FilterCondition("c", "bogus", object())
    with pytest.raises(TypeError, match="cannot convert Python type 'tuple'"):
        FilterCondition("c", "eq", (1, 2))
    assert repr(FilterCondition.eq("a", None)) == 'FilterCondition("a", "eq", "[Null]")'
    assert FilterCondition.in_list("a", []).operator == "in"
    assert repr(FilterCondition.like("a", 5)) == 'FilterCondition("a", "like", "[Integer(5)]")'
    assert FilterCondition.is_not_null(column="").column == ""
    with pytest.raises(TypeError) as e:
        FilterCondition.in_list("a", ("x",))
    assert e.value.__notes__ == ["while processing 'values'"]
    with pytest.raises(TypeError) as e:
        FilterCondition.in_list("a", [1, object()])
    assert not getattr(e.value, "__notes__", None) and "cannot convert Python type 'object'" in str(e.value)
    with pytest.raises(TypeError) as e:
        FilterCondition.eq(5, 1)
    assert e.value.__notes__ == ["while processing 'column'"]
    assert FilterCondition.eq.__text_signature__ == "(column, value)"


def test_aggregate_specs():
    spec = AggregateSpec(AggregateOp.sum(), "amount")
    assert spec.alias is None and repr(spec) == 'AggregateSpec(op=SUM, field="amount")'
    assert repr(AggregateSpec.from_dict({"op": "sum", "field": "amount", "alias": "total"})) == \
        'AggregateSpec(op=SUM, field="amount", alias="total")'
    assert repr(AggregateOp.count()) == "AggregateOp.count"
    with pytest.raises(TypeError) as e:
        AggregateSpec("sum", "amount")
    assert e.value.__notes__ == ["while processing 'op'"]
    with pytest.raises(TypeError):
        AggregateOp()
    cases = [
        ({"op": "count"}, ValueError, "AggregateSpec dict missing required key 'field'"),
        ({"field": "x"}, ValueError, "AggregateSpec dict missing required key 'op'"),
        ({"op": "median"}, ValueError, "AggregateSpec dict missing required key 'field'"),
        ({"op": "COUNT", "field": "*"}, ValueError,
         'unknown aggregate op: "COUNT" (expected count/sum/avg/min/max)'),
        ({"op": "sum", "field": "x", "alias": None}, TypeError, None),
        ({"op": 1, "field": "x"}, TypeError, None),
    ]
    for given, error, message in cases:
        with pytest.raises(error) as e:
            AggregateSpec.from_dict(given)
        if message:
            assert str(e.value) == message
    assert AggregateSpec.from_dict({"op": "sum", "field": "*"}).field == "*"
    with pytest.raises(TypeError) as e:
        AggregateSpec.from_dict([("op", "sum")])
    assert e.value.__notes__ == ["while processing 'dict'"]


def test_tenant_context_and_column_checks():
    ctx = TenantContext("")
    assert repr(ctx) == 'TenantContext(tenant_id="", column="tenant_id", bypass=false)' and not ctx.is_bypass()
    with pytest.raises(ValueError) as e:
        TenantContext("a", "org-id")
    text = str(e.value)
    assert "contains invalid characters" in text and "len=6" in text and "org-id" not in text
    assert text.startswith("invalid SQL identifier: tenant column_name (len=6")
    with pytest.raises(ValueError, match=r"exceeds maximum length of 63 characters \(got 64 characters\)"):
        TenantContext("a", "a" * 64)
    qi = QueryInterceptor(ctx, "org_id")
    assert qi.tenant_context.column_name == "org_id" and ctx.column_name == "tenant_id"
    with pytest.raises(TypeError) as e:
        QueryInterceptor("acme")
    assert e.value.__notes__ == ["while processing 'tenant_context'"]


@pytest.mark.parametrize("sql, rewritten, count", [
    ("SELECT id FROM orders", "SELECT id FROM orders WHERE tenant_id = ?", 1),
    ("SELECT id FROM orders WHERE total > 5 ORDER BY id LIMIT 10",
     "SELECT id FROM orders WHERE (total > 5) AND tenant_id = ? ORDER BY id LIMIT 10", 1),
    ("UPDATE orders SET total = 0", "UPDATE orders SET total = 0 WHERE tenant_id = ?", 1),
    ("select id from orders", "select id from orders WHERE tenant_id = ?", 1),
    ("INSERT INTO orders (id, total) VALUES (1, 5), (2, 7)",
     "INSERT INTO orders (tenant_id, id, total) VALUES (?, 1, 5), (?, 2, 7)", 2),
    ("INSERT INTO t (a) VALUES (1) ON CONFLICT (a) DO NOTHING",
     "INSERT INTO t (tenant_id, a) VALUES (?, 1) ON CONFLICT (a) DO NOTHING", 1),
    ("INSERT INTO t (a) VALUES ('x(y', lower('X'))", "INSERT INTO t (tenant_id, a) VALUES (?, 'x(y', lower('X'))", 1),
])
def test_interceptor_rewrites(sql, rewritten, count):
    out = QueryInterceptor(TenantContext("acme-001")).intercept_query(sql)
    assert list(out) == ["sql", "params"]
    assert out == {"sql": rewritten, "params": ['"acme-001"'] * count}


@pytest.mark.parametrize("sql, error", [
    ("SHOW TABLES", "unsupported SQL statement: cannot determine type from: SHOW TABLES"),
    ("", "unsupported SQL statement: cannot determine type from: "),
    ("INSERT INTO t (a) SELECT a FROM s", "malformed INSERT statement: no VALUES keyword found"),
    ("INSERT INTO t SELECT a FROM s", "malformed INSERT statement: no opening parenthesis for column list"),
])
def test_interceptor_refusals(sql, error):
    with pytest.raises(RuntimeError) as e:
        QueryInterceptor(TenantContext("acme")).intercept_query(sql)
    assert str(e.value) == f"interception failed: {error}"


def test_interceptor_override_and_crafted_tenants():
    qi = QueryInterceptor(TenantContext("x"), column_name_override="org_id")
    assert qi.intercept_select("SELECT a FROM t")["sql"] == "SELECT a FROM t WHERE org_id = ?"
    # A tenant id never becomes SQL text, whatever it holds.
    crafted = "x' OR '1'='1"
    out = QueryInterceptor(TenantContext(crafted)).intercept_query("DELETE FROM t WHERE a = 1")
    assert crafted not in out["sql"] and out["sql"] == "DELETE FROM t WHERE (a = 1) AND tenant_id = ?"
    assert repr(QueryInterceptor(TenantContext("acme-001"))) == 'QueryInterceptor(tenant_id="acme-001")'


def test_write_scope():
    assert repr(WriteScope()) == "WriteScope(tenant_id=None, classification=None)"
    scope = WriteScope(tenant_id="acme-001", classification=DataClassification.pii())
    assert repr(scope) == 'WriteScope(tenant_id=Some("acme-001"), classification=Some("PII"))'
    assert scope.classification == DataClassification.pii() and scope.tenant_id == "acme-001"
    with pytest.raises(TypeError) as e:
        WriteScope(classification=3)
    assert e.value.__notes__ == ["while processing 'classification'"]


def test_enum_comparison():
    assert RetentionPolicy.days(30) == RetentionPolicy.days(30)
    assert RetentionPolicy.days(30) != RetentionPolicy.days(31)
    assert RetentionPolicy.days(365) != RetentionPolicy.years(1)
    assert RetentionPolicy.indefinite() == RetentionPolicy.indefinite()
    assert MaskingStrategy.hash() != DataClassification.internal()
    assert (DataClassification.pii() == 3, DataClassification.pii() != 3) == (False, True)
    with pytest.raises(TypeError):
        DataClassification.pii() < DataClassification.gdpr()
    assert len({ComplianceTag.gdpr(), ComplianceTag.gdpr(), ComplianceTag.soc2()}) == 2
    for unhashable in [RetentionAction.retain(), RetentionPolicy.days(1)]:
        with pytest.raises(TypeError):
            hash(unhashable)
    assert [DataClassification.public().sensitivity_level, DataClassification.highly_confidential().sensitivity_level] == [0, 5]
    assert repr(MaskingStrategy.none_()) == "MaskingStrategy.none_" and str(MaskingStrategy.none_()) == "None"
    assert repr(DataClassification.pii()) == "DataClassification.PII" and str(ComplianceTag.soc2()) == "SOC2"
    with pytest.raises(TypeError):
        DataClassification()


def test_masking_and_retention():
    assert MaskingStrategy.last_four().apply("12345") == "*2345"
    assert MaskingStrategy.last_four().apply("1234") == "1234"
    assert MaskingStrategy.last_four().apply("ééééééé") == "***éééé"
    plain, salted = MaskingStrategy.hash().apply("v"), MaskingStrategy.hash().apply("v", salt="")
    assert plain != salted and len(plain) == len(salted) == 64
    assert MaskingStrategy.redact().apply("x", "salt") == "[REDACTED]"
    assert RetentionPolicy.years(11767033).max_days == 11767033 * 365
    assert RetentionPolicy.years(11767034).max_days == 4294967295
    assert str(RetentionPolicy.days(3)) == "3 days" and repr(RetentionPolicy.years(2)) == "RetentionPolicy.years(2)"
    enforcer = DataRetentionEnforcer()
    enforcer.add_policy("email", RetentionPolicy.days(30))
    enforcer.add_policy("email", RetentionPolicy.indefinite())
    enforcer.add_policy("old", RetentionPolicy.years(11767034))
    assert enforcer.check_retention("email", 40) == RetentionAction.delete()
    assert enforcer.check_retention("email", 30) == RetentionAction.retain()
    assert enforcer.check_retention("old", 4294967295) == RetentionAction.retain()
    assert [(p, str(a)) for p, a in enforcer.fields_requiring_action(40)] == [("email", "Delete")]
    with pytest.raises(OverflowError):
        enforcer.check_retention("email", -1)
    policy = DataClassificationPolicy(DataClassification.pii())
    assert [policy.sensitivity_requires_masking(c) for c in
            [DataClassification.sensitive(), DataClassification.pii(), DataClassification.gdpr()]] == [False, True, True]
    assert repr(DataClassificationPolicy(DataClassification.sensitive(), True)) == \
        "DataClassificationPolicy(mask_threshold=Sensitive, audit_access=True)"
    assert repr(ModelRetentionPolicy()) == "ModelRetentionPolicy(max_age_days=None, max_rows=None, archive_to=None)"
    assert repr(ModelRetentionPolicy(3, 4, 'a"b')) == \
        'ModelRetentionPolicy(max_age_days=Some(3), max_rows=Some(4), archive_to=Some("a\\"b"))'
