# The network's forward pass, as QUAV_fit hands it to the JIT compiler at
# load. The extension carries this text compiled in; the copy installed beside
# it is what the compiled code is cached against and what the compiler's
# messages quote, and serves only while it holds exactly the same text.
#
# Whole-array products, exponentials and elementwise arithmetic only, so it
# compiles in nopython mode. The layers take the matrices in the order v1, w1,
# v2, w2 although the parameters list them v1, v2, w1, w2; stored models rely
# on that parameter order.
def QUAV_Fit(testdata, v1, v2, w1, w2):
    y1 = 1 / (1 + np.exp(-np.dot(testdata, v1)))
    out1 = np.dot(y1, w1)
    y2 = 1 / (1 + np.exp(-np.dot(out1, v2)))
    output = np.dot(y2, w2)
    return output
