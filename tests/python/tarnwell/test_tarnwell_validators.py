"""The ready-made field validators from Python: None for a valid value, a
FieldValidationError with the exact message otherwise (never an exception),
their names and text forms; FieldValidationError and CrossFieldRule as
plain records."""
import pytest

from vantiro import (CrossFieldRule, EmailValidator, FieldValidationError, LengthValidator, PatternValidator,
                     PhoneValidator, RangeValidator, UrlValidator, UuidValidator)


@pytest.mark.parametrize("validator, value, message", [
    (EmailValidator(), "a@example.com", None),
    (EmailValidator(), "nope", "'nope' is not a valid email address"),
    (UrlValidator(), "https://example.com", None),
    (UrlValidator(), "example.com", "'example.com' is missing a URL scheme (http:// or https://)"),
    (UuidValidator(), "123e4567-e89b-12d3-a456-426614174000", None),
    (UuidValidator(), "123", "'123' is not a valid UUID (expected 8-4-4-4-12 format)"),
    (PhoneValidator(), "+14155552671", None),
    (PhoneValidator(), "4155552671", "'4155552671' is not a valid international phone number (must start with +)"),
    (LengthValidator(2, 4), "abc", None),
    (LengthValidator(2, 4), "a", "length 1 is less than minimum 2"),
    (LengthValidator(max=4), "abcdef", "length 6 exceeds maximum 4"),
    (RangeValidator(0.0, 100.0), 50, None),
    (RangeValidator(0.0, 100.0), 100.5, "value 100.5 exceeds maximum 100"),
    (RangeValidator(min=1), -2, "value -2 is less than minimum 1"),
    (PatternValidator(r"^\d+$"), "123", None),
    (PatternValidator(r"^\d+$"), "12a", "'12a' does not match pattern '^\\d+$'"),
])
def test_validators(validator, value, message):
    error = validator.validate("f", value)
    if message is None:
        assert error is None
        return
    assert isinstance(error, FieldValidationError)
    assert (error.field, error.message, error.validator) == ("f", message, validator.name)
    assert str(error) == f"field 'f': {message} ({validator.name})"


def test_names_properties_and_text_forms():
    assert [v.name for v in (EmailValidator(), UrlValidator(), LengthValidator(), RangeValidator(), UuidValidator(),
                             PhoneValidator(), PatternValidator("x"))] == [
        "email", "url", "length", "range", "uuid", "phone", "pattern"]
    assert repr(EmailValidator()) == "EmailValidator()" and repr(PhoneValidator()) == "PhoneValidator()"
    assert repr(LengthValidator(min=3)) == "LengthValidator(min=3, max=None)"
    assert repr(RangeValidator(0.0, 100.0)) == "RangeValidator(min=0, max=100)"
    assert RangeValidator(0.5).min == 0.5 and RangeValidator().max is None
    assert LengthValidator(1, 2).max == 2
    assert repr(PatternValidator(r"^\d$")) == 'PatternValidator(pattern="^\\\\d$")'
    assert PatternValidator(r"^\d$").pattern == r"^\d$"
    with pytest.raises(ValueError):
        PatternValidator("(")
    with pytest.raises(TypeError):
        EmailValidator().validate("f", 3)
    with pytest.raises(OverflowError):
        LengthValidator(-1)


def test_records():
    e = FieldValidationError("email", "bad", "email")
    assert (e.field, e.message, e.validator) == ("email", "bad", "email")
    assert str(e) == "field 'email': bad (email)"
    assert repr(e) == 'FieldValidationError(field="email", message="bad", validator="email")'
    assert not isinstance(e, BaseException)
    rule = CrossFieldRule("start", "end", "lt", 'start "before" end')
    assert (rule.field_a, rule.field_b, rule.comparison, rule.message) == ("start", "end", "lt", 'start "before" end')
    assert repr(rule) == 'CrossFieldRule(start lt end, message="start \\"before\\" end")'
    with pytest.raises(TypeError):
        CrossFieldRule("a", "b", "lt")
