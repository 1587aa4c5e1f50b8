"""The small filter language of the simulated cleaning service.

A Constraint is comparisons joined by ``and``/``or`` with parentheses::

    [TI103]>60 and [TI103]<150  and (FI101>=25 or PI104<40)
    1==1 and ()

* operands: numbers (``-5``, ``2.5``, ``1e3``), point names written bare
  (letters, digits, ``_`` and ``.``, starting with a letter or ``_``) or in
  brackets (``[any name but a closing bracket]``);
* comparisons: ``==``, ``!=``, ``>``, ``<``, ``>=``, ``<=``; ``!==`` is read as
  ``!=`` because that is what the monitoring module makes of a caller's ``!=``
  (it doubles every ``=``);
* ``and`` binds tighter than ``or``; the words are case-insensitive;
* ``()`` is true (the module sends it for an empty condition), and so is an
  empty Constraint.

Anything else raises :class:`ConditionError` with a message that names the
position, which the service hands back as an HTTP 400.
"""
import re
from typing import Callable, List, Mapping, Optional, Set, Tuple, Union

import numpy as np


class ConditionError(ValueError):
    pass


_TOKEN = re.compile(r"""
    (?P<ws>\s+)
  | (?P<name>\[[^\]]*\])
  | (?P<num>[-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?)
  | (?P<badeq>={3,}|(?<![=!<>])=(?!=))
  | (?P<op>!==|!=|==|>=|<=|>|<)
  | (?P<lp>\()
  | (?P<rp>\))
  | (?P<word>[A-Za-z_][A-Za-z0-9_.]*)
""", re.VERBOSE)

_OPS: Mapping[str, Callable] = {
    "==": np.equal, "!=": np.not_equal, "!==": np.not_equal,
    ">": np.greater, "<": np.less, ">=": np.greater_equal, "<=": np.less_equal,
}

Token = Tuple[str, str, int]  # kind, text, position


def _tokens(text: str) -> List[Token]:
    out: List[Token] = []
    pos = 0
    while pos < len(text):
        m = _TOKEN.match(text, pos)
        if m is None:
            raise ConditionError("unexpected character %r at position %d" % (text[pos], pos))
        kind = m.lastgroup or ""
        tok = m.group()
        if kind == "badeq":
            raise ConditionError(
                "%r at position %d is not a comparison; write '=' in the request's condition "
                "(the module turns it into '==')" % (tok, pos))
        if kind == "word":
            low = tok.lower()
            if low in ("and", "or"):
                kind = low
        if kind != "ws":
            out.append((kind, tok, pos))
        pos = m.end()
    return out


# A parsed expression is a nested tuple tree:
#   ("true",) | ("cmp", op, left, right) | ("and", a, b) | ("or", a, b)
# with operands ("num", float) | ("pt", name).
Node = tuple


class _Parser:
    def __init__(self, text: str):
        self.text = text
        self.toks = _tokens(text)
        self.i = 0

    def peek(self) -> Optional[Token]:
        return self.toks[self.i] if self.i < len(self.toks) else None

    def take(self) -> Token:
        tok = self.peek()
        if tok is None:
            raise ConditionError("the constraint ends too early")
        self.i += 1
        return tok

    def at(self, kind: str) -> bool:
        tok = self.peek()
        return tok is not None and tok[0] == kind

    def parse(self) -> Node:
        if not self.toks:
            return ("true",)
        node = self.expr()
        tok = self.peek()
        if tok is not None:
            raise ConditionError("unexpected %r at position %d" % (tok[1], tok[2]))
        return node

    def expr(self) -> Node:
        return self._chain("or", self.term)

    def term(self) -> Node:
        return self._chain("and", self.factor)

    def _chain(self, op: str, operand: Callable[[], Node]) -> Node:
        """Operands joined by ``op``, grouped from the left."""
        node = operand()
        while self.at(op):
            self.take()
            node = (op, node, operand())
        return node

    def factor(self) -> Node:
        tok = self.peek()
        if tok is not None and tok[0] == "lp":
            self.take()
            nxt = self.peek()
            if nxt is not None and nxt[0] == "rp":
                self.take()
                return ("true",)
            node = self.expr()
            close = self.take()
            if close[0] != "rp":
                raise ConditionError("expected ')' at position %d, found %r" % (close[2], close[1]))
            return node
        left = self.operand()
        op = self.take()
        if op[0] != "op":
            raise ConditionError("expected a comparison at position %d, found %r" % (op[2], op[1]))
        right = self.operand()
        nxt = self.peek()
        if nxt is not None and nxt[0] == "op":
            raise ConditionError("chained comparison at position %d; join comparisons with 'and'" % nxt[2])
        return ("cmp", op[1], left, right)

    def operand(self) -> Node:
        tok = self.take()
        kind, text, pos = tok
        if kind == "num":
            return ("num", float(text))
        if kind == "name":
            return ("pt", text[1:-1])
        if kind == "word":
            return ("pt", text)
        raise ConditionError("expected a number or a point name at position %d, found %r" % (pos, text))


def parse(text: str) -> Node:
    if not isinstance(text, str):
        raise ConditionError("the constraint must be a text")
    try:
        return _Parser(text).parse()
    except RecursionError:
        raise ConditionError("the constraint is nested too deeply") from None


def names(node: Node) -> Set[str]:
    """Point names a parsed expression refers to."""
    kind = node[0]
    if kind == "pt":
        return {node[1]}
    if kind == "cmp":
        return names(node[2]) | names(node[3])
    if kind in ("and", "or"):
        return names(node[1]) | names(node[2])
    return set()


def evaluate(node: Node, values: Mapping[str, np.ndarray], n: int) -> np.ndarray:
    """Boolean mask of length ``n``: where the expression holds."""
    kind = node[0]
    if kind == "true":
        return np.ones(n, dtype=bool)
    if kind == "and":
        return evaluate(node[1], values, n) & evaluate(node[2], values, n)
    if kind == "or":
        return evaluate(node[1], values, n) | evaluate(node[2], values, n)
    if kind == "cmp":
        res = _OPS[node[1]](_operand(node[2], values), _operand(node[3], values))
        return np.broadcast_to(np.asarray(res, dtype=bool), (n,)).copy()
    raise ConditionError("cannot evaluate %r" % (node,))


def _operand(node: Node, values: Mapping[str, np.ndarray]) -> Union[float, np.ndarray]:
    if node[0] == "num":
        return node[1]
    return values[node[1]]
