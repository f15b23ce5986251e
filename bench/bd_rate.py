#!/usr/bin/env python3
# BD-rate (Bjontegaard delta rate) of one rate-PSNR curve against another:
# cubic least-squares fits of log rate over PSNR, integrated over the PSNR range
# both curves cover. Negative is fewer bits at equal PSNR.
#
# usage: bd_rate.py "rate1 psnr1 rate2 psnr2 ..." "rate1 psnr1 ..."  (second against first)
# or, imported: bd_rate(first, second) with the same strings
import math, sys
def curve(s):
    v = [float(x) for x in s.split()]
    pts = sorted(zip(v[1::2], (math.log(r) for r in v[0::2])))
    return [p for p, _ in pts], [r for _, r in pts]
def fit(xs, ys):  # least-squares cubic: normal equations, Gaussian elimination
    n = 4
    a = [[sum(x ** (i + j) for x in xs) for j in range(n)] + [sum(y * x ** i for x, y in zip(xs, ys))] for i in range(n)]
    for c in range(n):
        p = max(range(c, n), key=lambda r: abs(a[r][c]))
        a[c], a[p] = a[p], a[c]
        for r in range(n):
            if r != c:
                f = a[r][c] / a[c][c]
                a[r] = [u - f * w for u, w in zip(a[r], a[c])]
    return [a[i][n] / a[i][i] for i in range(n)]
def integral(k, lo, hi):
    return sum(k[i] * (hi ** (i + 1) - lo ** (i + 1)) / (i + 1) for i in range(4))
def bd_rate(first, second):
    """The BD-rate of the second curve against the first as text: "+1.2%"."""
    p1, r1 = curve(first); p2, r2 = curve(second)
    if min(len(p1), len(p2)) < 4:
        return "n/a (fewer than 4 points)"
    lo, hi = max(min(p1), min(p2)), min(max(p1), max(p2))
    if hi <= lo:
        return "n/a (no PSNR overlap)"
    d = (integral(fit(p2, r2), lo, hi) - integral(fit(p1, r1), lo, hi)) / (hi - lo)
    return "%+.1f%%" % ((math.exp(d) - 1) * 100)
if __name__ == "__main__":
    print(bd_rate(sys.argv[1], sys.argv[2]))
