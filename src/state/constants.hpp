// Texts, numbers and fixed argument lists made once at load and shared by
// every call; they live as long as the process, like the module itself.
#pragma once

#include "capi/load_table.hpp"

namespace quav {

// Interned texts: field name, then the text itself.
#define QUAV_TEXTS(X)                                                          \
    /* module namespace */                                                     \
    X(np, "np") X(jit, "jit") X(config, "config") X(json, "json")              \
    X(requests, "requests") X(QUAV_Fit, "QUAV_Fit")                            \
    X(get_history_value, "get_history_value") X(isnumber, "isnumber")          \
    X(QUAV_Test, "QUAV_Test") X(print, "print")                                \
    /* attributes and methods */                                               \
    X(loads, "loads") X(get, "get") X(text, "text") X(array, "array")          \
    X(transpose, "transpose") X(empty, "empty") X(asarray, "asarray")          \
    X(tolist, "tolist") X(shape, "shape") X(dtype, "dtype") X(split, "split")  \
    X(replace, "replace") X(isdigit, "isdigit") X(encoding, "encoding")        \
    X(headers, "headers") X(params, "params") X(timeout, "timeout")            \
    X(nopython, "nopython") X(cache, "cache") X(ZOR_IP, "_ZOR_IP")             \
    X(CLEAN_IP, "_CLEAN_IP") X(ZOR_TIMEOUT, "_ZOR_TIMEOUT")                    \
    X(CLEAN_TIMEOUT, "_CLEAN_TIMEOUT") X(content_type, "content-type")   \
    X(MAX_ANSWER_BYTES, "_MAX_ANSWER_BYTES")                                   \
    X(BLAS_THREADS, "_BLAS_THREADS")                                           \
    /* model record and evaluation result */                                   \
    X(v1, "v1") X(v2, "v2") X(w1, "w1") X(w2, "w2") X(maxdata, "maxdata")      \
    X(mindata, "mindata") X(sampleData, "sampleData")                          \
    X(reconData, "reconData") X(errorData, "errorData") X(R, "R")              \
    X(SPE, "SPE") X(paraState, "paraState") X(CleanOrNot, "CleanOrNot")        \
    X(Model_type, "Model_type") X(Model_info, "Model_info")                    \
    /* clean request and the services' fields */                               \
    X(condition, "condition") X(time, "time") X(point, "point")                \
    X(dead, "dead") X(limit, "limit") X(uplow, "uplow") X(model, "model")      \
    X(interval, "interval") X(ClearData, "ClearData") X(ItemName, "ItemName")  \
    X(ClearDeadZone, "ClearDeadZone") X(StartingTime, "StartingTime")          \
    X(TerminalTime, "TerminalTime") X(SamplingPeriod, "SamplingPeriod")        \
    X(Content_Type, "Content-Type")                                            \
    X(json_utf8, "application/json;charset=utf-8") X(utf_8, "utf-8")            \
    /* the request's lists: one entry per point, and one per period or         \
       per point's limit pair, whose two ends are split again */               \
    X(point_separator, ",") X(period_separator, ";")                           \
    X(limit_pair_separator, ";") X(period_ends_separator, ",")                 \
    X(limit_ends_separator, ",") X(flag_on, "1") /* in dead and limit */       \
    /* the two values an item's ClearDeadZone takes */                         \
    X(dead_zone_cleared, "true") X(dead_zone_kept, "false")                    \
    /* an isnumber limit may carry a sign; it is dropped before the test */    \
    X(limit_sign, "-") X(empty_text, "")                                       \
    /* the condition's equality as the host and the service write it, and      \
       the heads of ">==" and "<==" before and after they are mended */        \
    X(host_equality, "=") X(service_equality, "==")                            \
    X(at_least_doubled_head, ">=") X(at_least_head, ">")                       \
    X(at_most_doubled_head, "<=") X(at_most_head, "<")                         \
    /* the constraint: "[name]>lower and [name]<upper and " per point,         \
       sent on one line */                                                     \
    X(clause_name_start, "[") X(clause_above, "]>") X(clause_below, "]<")      \
    X(clause_and, " and ") X(no_range_clause, "1==1")                          \
    X(condition_open, " and (") X(condition_close, ")")                        \
    X(constraint_line_break, "\n") X(line_break_sent_as, " ")                  \
    /* the historian: an array inside a JSON string, and the line the          \
       host's operators look for when its answer is no array */                \
    X(quoted_array_start, "\"[") X(array_start, "[")                           \
    X(quoted_array_end, "]\"") X(array_end, "]")                               \
    X(historian_fault_line, "aaa")                                             \
    /* keyword and type names */                                               \
    X(stream, "stream") X(content, "content") X(float64, "float64")            \
    X(int64, "int64")                                                          \
    /* a refusing service's answer */                                          \
    X(status_code, "status_code")                                              \
    X(JSONDecodeError, "JSONDecodeError") X(msg, "msg") X(doc, "doc")          \
    X(pos, "pos") X(args, "args")                                              \
    /* the objects the load keeps */                                           \
    X(ndarray, "ndarray") X(Response, "Response")                              \
    /* the forward pass and its file */                                        \
    X(co_consts, "co_consts") X(dunder_name, "__name__") X(dunder_doc, "__doc__") \
    X(mkdtemp, "mkdtemp") X(prefix, "prefix") X(rmtree, "rmtree")              \
    X(register_, "register")

struct Constants {
    QUAV_TEXTS(QUAV_TABLE_FIELD)
    PyObject* zero_int;              // R
    PyObject* zero_float;            // every paraState entry
    PyObject* cleaning_period;       // 300000, the cleaned query's period
    PyObject* history_timeout;       // (connect, read) seconds
    PyObject* cleaning_timeout;
    PyObject* answer_bytes_default;  // bytes an answer may decode to
    PyObject* no_names;              // plain import: empty from-list
    PyObject* jit_names;             // from numba import jit
};

// Made by the load (true on success, false with the error set); every
// later call only reads them.
bool make_constants();
const Constants& constants();

}  // namespace quav
