<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN" sourcelanguage="en_US">
<!-- A Chinese table that lacks most keys: the missing ones must show their English text. -->
<context>
    <name></name>
    <message id="receiving">
        <source>Receiving</source>
        <translation>正在接收</translation>
    </message>
</context>
</TS>
