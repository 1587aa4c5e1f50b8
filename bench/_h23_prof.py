import time, json, numpy as np, common, ctypes
QUAV_fit = common.import_module()
import config
model, data = common.case(common.parse_layers("20-12-2-12-20"), 288, 1, "walk", "fitted")
QUAV_fit.QUAV_Test(model, data)
def med(fn, n=300):
    ts=[]
    for _ in range(n):
        t=time.perf_counter(); fn(); ts.append(time.perf_counter()-t)
    return sorted(ts)[n//2]*1e6
print("QUAV_Test us", med(lambda: QUAV_fit.QUAV_Test(model, data)))
config._BLAS_THREADS = 0
print("QUAV_Test no blas bound us", med(lambda: QUAV_fit.QUAV_Test(model, data)))
del config._BLAS_THREADS
print("record np.array x6 us", med(lambda: [np.array(model[k], dtype=float) for k in ("v1","v2","w1","w2","maxdata","mindata")]))
w=[np.array(model[k], dtype=float) for k in ("v1","v2","w1","w2")]
s=np.ascontiguousarray(data)
print("QUAV_Fit us", med(lambda: QUAV_fit.QUAV_Fit(s, *w)))
print("numpy formulation us", med(lambda: common.numpy_model_test(model, data, QUAV_fit.QUAV_Fit)))
text=json.dumps({"Model_type":"AANN","Model_info":model})
print("json.loads model us", med(lambda: json.loads(text)))
print("tolist x3 us", med(lambda: (data.T.tolist(),data.T.tolist(),data.T.tolist())))
