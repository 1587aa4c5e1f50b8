import numpy as np
import pytest

from quav_tools.simulated import condition as cond

VALUES = {"A": np.array([1.0, 5.0, 10.0, 50.0]), "B.2": np.array([0.0, -5.0, 3.0, 3.0]),
          "with space": np.array([1.0, 2.0, 3.0, 4.0])}


@pytest.mark.parametrize("text, expected", [
    # what the extension sends: range clauses, two blanks, the condition in parentheses
    ("[A]>1 and [A]<50  and (B.2==3)", [False, False, True, False]),
    ("[A]>-5 and [A]<100 and [B.2]>-5 and [B.2]<5  and ()", [True, False, True, True]),
    ("1==1 and ()", [True, True, True, True]),
    ("1==1 and (A>=10)", [False, False, True, True]),
    ("1==2 or A<=1", [True, False, False, False]),
    ("", [True, True, True, True]),
    # and binds tighter than or; parentheses override it
    ("A==1 or A==50 and B.2==0", [True, False, False, False]),
    ("(A==1 or A==50) and B.2==0", [True, False, False, False]),
    ("(A==1 or A==50) and B.2==3", [False, False, False, True]),
    # what the extension makes of a caller's !=
    ("A!==5 AND A!=10", [True, False, False, True]),
    ("[with space]>2.5e0 Or 1>2", [False, False, True, True]),
    ("((A<2))", [True, False, False, False]),
])
def test_constraints_select_the_right_samples(text, expected):
    tree = cond.parse(text)
    assert cond.evaluate(tree, VALUES, 4).tolist() == expected


@pytest.mark.parametrize("text, needle", [
    ("A====1", "write '='"),          # a caller's == doubled by the extension
    ("A=1", "write '='"),
    ("A>", "ends too early"),
    ("(A>1", "ends too early"),
    ("A>1)", "unexpected ')'"),
    ("A>1 B<2", "unexpected 'B'"),
    ("1<A<3", "chained comparison"),
    ("A # 1", "unexpected character '#'"),
    ("A and B", "expected a comparison"),
    ("> 3", "expected a number or a point name"),
    ("__import__('os').system('x')", "unexpected character"),
    ("(" * 5000 + "A>1" + ")" * 5000, "nested too deeply"),
])
def test_bad_constraints_are_refused_with_a_reason(text, needle):
    with pytest.raises(cond.ConditionError, match=None) as info:
        cond.parse(text)
    assert needle in str(info.value)


def test_names_lists_bracketed_and_bare_points():
    tree = cond.parse("[TI 1]>0 and [TI 1]<5  and (FI101>=2 or 3<PI.4)")
    assert cond.names(tree) == {"TI 1", "FI101", "PI.4"}
