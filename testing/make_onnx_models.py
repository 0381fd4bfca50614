#!/usr/bin/python3
"""Writes tiny ONNX models with the face models' names, input and output: uint8 "input" ->
"output". Each output is the first bytes of the flattened input cast to the output type and
reshaped, so a test sees which bytes reached the model.

usage: make_onnx_models.py <folder>

<folder>/<set>/<file> for these sets:
  models     yolov5sprepost.onnx  uint8 [640, 640, 3] -> float [2, 16]
             mobilefacenet_pre.onnx  uint8 [112, 112, 3] -> float [1, 128]
  empty      yolov5sprepost.onnx  -> float [0, 16]
  three      yolov5sprepost.onnx  -> float [3, 16]
  bytes      yolov5sprepost.onnx  -> uint8 [1, 16]
  flat       yolov5sprepost.onnx  -> float [16]
  hollow     yolov5sprepost.onnx  -> float [5, 16, 0]: rows and columns, but no values

and models whose answers a test paints into its picture:
  painted1..painted3  yolov5sprepost.onnx  uint8 [640, 640, 3] -> float [rows, 16]: value j of row r
                       is (256 hi + lo) / 100 of the input bytes hi = 32 r + 2 j, lo = hi + 1
                       mobilefacenet_pre.onnx  uint8 [112, 112, 3] -> float [1, 128]: for each of the
                       112 image rows the sum of red minus green over the row, then 16 zeros
  short      yolov5sprepost.onnx  -> float [1, 15], painted like painted1
  hugeboxes  as painted3, but the box width and height (values 2 and 3) times 1e8
  nan        mobilefacenet_pre.onnx  -> the painted rows' sums divided by themselves (NaN where 0)
  norows     mobilefacenet_pre.onnx  -> float [0, 128]
  overflow   mobilefacenet_pre.onnx  -> float [1, 128], 1e20 everywhere
  underflow  mobilefacenet_pre.onnx  -> float [1, 128], 1e-30 everywhere
"""
import os
import sys

from onnx import TensorProto, checker, helper, save

DETECTOR = "yolov5sprepost.onnx"
EMBEDDER = "mobilefacenet_pre.onnx"


def make(path, in_shape, out_shape, out_type=TensorProto.FLOAT):
    count = 1
    for d in out_shape:
        count *= d
    inits = [
        helper.make_tensor("flat_shape", TensorProto.INT64, [1], [-1]),
        helper.make_tensor("starts", TensorProto.INT64, [1], [0]),
        helper.make_tensor("ends", TensorProto.INT64, [1], [count]),
        helper.make_tensor("out_shape", TensorProto.INT64, [len(out_shape)], out_shape),
    ]
    nodes = [
        helper.make_node("Cast", ["input"], ["cast"], to=out_type),
        helper.make_node("Reshape", ["cast", "flat_shape"], ["flat"]),
        helper.make_node("Slice", ["flat", "starts", "ends"], ["head"]),
        helper.make_node("Reshape", ["head", "out_shape"], ["output"], allowzero=1),
    ]
    write(path, nodes, inits, in_shape, out_shape, out_type, "tiny")


def painted_detector(path, rows, cols=16, size_scale=1.0):
    scales = [1.0] * cols
    scales[2] = scales[3] = size_scale
    inits = [
        helper.make_tensor("flat_shape", TensorProto.INT64, [1], [-1]),
        helper.make_tensor("starts", TensorProto.INT64, [1], [0]),
        helper.make_tensor("ends", TensorProto.INT64, [1], [rows * cols * 2]),
        helper.make_tensor("pairs", TensorProto.INT64, [3], [rows, cols, 2]),
        helper.make_tensor("weights", TensorProto.FLOAT, [2, 1], [256.0, 1.0]),
        helper.make_tensor("hundred", TensorProto.FLOAT, [], [100.0]),
        helper.make_tensor("out_shape", TensorProto.INT64, [2], [rows, cols]),
        helper.make_tensor("scales", TensorProto.FLOAT, [cols], scales),
    ]
    nodes = [
        helper.make_node("Cast", ["input"], ["cast"], to=TensorProto.FLOAT),
        helper.make_node("Reshape", ["cast", "flat_shape"], ["flat"]),
        helper.make_node("Slice", ["flat", "starts", "ends"], ["head"]),
        helper.make_node("Reshape", ["head", "pairs"], ["paired"]),
        helper.make_node("MatMul", ["paired", "weights"], ["joined"]),
        helper.make_node("Reshape", ["joined", "out_shape"], ["scaled"]),
        helper.make_node("Div", ["scaled", "hundred"], ["values"]),
        helper.make_node("Mul", ["values", "scales"], ["output"]),
    ]
    write(path, nodes, inits, [640, 640, 3], [rows, cols])


def profile_embedder(path, nan=False):
    inits = [
        helper.make_tensor("zero", TensorProto.INT64, [1], [0]),
        helper.make_tensor("one", TensorProto.INT64, [1], [1]),
        helper.make_tensor("two", TensorProto.INT64, [1], [2]),
        helper.make_tensor("axis", TensorProto.INT64, [1], [2]),
        helper.make_tensor("sum_axes", TensorProto.INT64, [2], [1, 2]),
        helper.make_tensor("pads", TensorProto.INT64, [2], [0, 16]),
        helper.make_tensor("out_shape", TensorProto.INT64, [2], [1, 128]),
    ]
    nodes = [
        helper.make_node("Cast", ["input"], ["cast"], to=TensorProto.FLOAT),
        helper.make_node("Slice", ["cast", "zero", "one", "axis"], ["red"]),
        helper.make_node("Slice", ["cast", "one", "two", "axis"], ["green"]),
        helper.make_node("Sub", ["red", "green"], ["diff"]),
        helper.make_node("ReduceSum", ["diff", "sum_axes"], ["sums"], keepdims=0),
        helper.make_node("Pad", ["sums", "pads"], ["padded"]),
        helper.make_node("Reshape", ["padded", "out_shape"], ["profile" if nan else "output"]),
    ]
    if nan:
        nodes.append(helper.make_node("Div", ["profile", "profile"], ["output"]))
    write(path, nodes, inits, [112, 112, 3], [1, 128])


def constant_embedder(path, value):
    inits = [
        helper.make_tensor("flat_shape", TensorProto.INT64, [1], [-1]),
        helper.make_tensor("starts", TensorProto.INT64, [1], [0]),
        helper.make_tensor("ends", TensorProto.INT64, [1], [128]),
        helper.make_tensor("zero", TensorProto.FLOAT, [], [0.0]),
        helper.make_tensor("value", TensorProto.FLOAT, [], [value]),
        helper.make_tensor("out_shape", TensorProto.INT64, [2], [1, 128]),
    ]
    nodes = [
        helper.make_node("Cast", ["input"], ["cast"], to=TensorProto.FLOAT),
        helper.make_node("Reshape", ["cast", "flat_shape"], ["flat"]),
        helper.make_node("Slice", ["flat", "starts", "ends"], ["head"]),
        helper.make_node("Mul", ["head", "zero"], ["zeros"]),
        helper.make_node("Add", ["zeros", "value"], ["values"]),
        helper.make_node("Reshape", ["values", "out_shape"], ["output"]),
    ]
    write(path, nodes, inits, [112, 112, 3], [1, 128])


def write(path, nodes, inits, in_shape, out_shape, out_type=TensorProto.FLOAT, name="painted"):
    graph = helper.make_graph(
        nodes, name,
        [helper.make_tensor_value_info("input", TensorProto.UINT8, in_shape)],
        [helper.make_tensor_value_info("output", out_type, out_shape)],
        inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    checker.check_model(model)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    save(model, path)


def main():
    root = sys.argv[1]
    face = [640, 640, 3]
    make(os.path.join(root, "models", DETECTOR), face, [2, 16])
    make(os.path.join(root, "models", EMBEDDER), [112, 112, 3], [1, 128])
    make(os.path.join(root, "empty", DETECTOR), face, [0, 16])
    make(os.path.join(root, "three", DETECTOR), face, [3, 16])
    make(os.path.join(root, "bytes", DETECTOR), face, [1, 16], TensorProto.UINT8)
    make(os.path.join(root, "flat", DETECTOR), face, [16])
    make(os.path.join(root, "hollow", DETECTOR), face, [5, 16, 0])
    for rows in (1, 2, 3):
        painted_detector(os.path.join(root, "painted%d" % rows, DETECTOR), rows)
        profile_embedder(os.path.join(root, "painted%d" % rows, EMBEDDER))
    painted_detector(os.path.join(root, "short", DETECTOR), 1, 15)
    painted_detector(os.path.join(root, "hugeboxes", DETECTOR), 3, size_scale=1e8)
    profile_embedder(os.path.join(root, "hugeboxes", EMBEDDER))
    profile_embedder(os.path.join(root, "nan", EMBEDDER), nan=True)
    make(os.path.join(root, "norows", EMBEDDER), [112, 112, 3], [0, 128])
    constant_embedder(os.path.join(root, "overflow", EMBEDDER), 1e20)
    constant_embedder(os.path.join(root, "underflow", EMBEDDER), 1e-30)


if __name__ == "__main__":
    main()
