import time, json, numpy as np, common
QUAV_fit = common.import_module()
model, data = common.case(common.parse_layers("20-12-2-12-20"), 2880, 1, "walk", "fitted")
def med(fn, n=300):
    ts=[]
    for _ in range(n):
        t=time.perf_counter(); fn(); ts.append(time.perf_counter()-t)
    return sorted(ts)[n//2]*1e6
w=[np.array(model[k], dtype=float) for k in ("v1","v2","w1","w2")]
for n in (1, 288, 2880):
    d = np.ascontiguousarray(data[:n]); QUAV_fit.QUAV_Test(model, d)
    u = np.random.default_rng(0).uniform(20, 30, size=d.shape)
    print(n, "walk %.0f uniform %.0f fit %.0f tolist3 %.0f" % (med(lambda: QUAV_fit.QUAV_Test(model, d)), med(lambda: QUAV_fit.QUAV_Test(model, u)),
          med(lambda: QUAV_fit.QUAV_Fit(d, *w)), med(lambda: (d.T.tolist(),d.T.tolist(),d.T.tolist()))))
