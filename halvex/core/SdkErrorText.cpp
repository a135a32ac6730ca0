/*
 * Maps result codes to user texts through one function-local static std::map. The map is built
 * once on first use, which C++11 makes thread-safe, and is only read after that. instance hands
 * out a stateless singleton, and text looks the code up with find. When the code has no entry,
 * text builds the fallback text instead. Code 0 has an entry holding an empty QString, so success
 * gives an empty text rather than the fallback.
 */
#include "halvex/core/SdkErrorText.h"

#include <map>

namespace {

// Ordered by code. Two codes may share a text (10 and 300, 702 and 703). Codes 508 and
// 517 to 522 have no entry on purpose: they fall through to the "undefined" text.
const std::map<int, QString> &errorTable()
{
    // Const once built, so lookups from any thread read it without a lock. To add a code, add one
    // more pair; if a key were repeated in this list, only its first pair would be kept.
    static const std::map<int, QString> table = {
        {0, QString()},
        // General
        {1, QStringLiteral("模块初始化失败")},
        {2, QStringLiteral("模块清理失败")},
        {3, QStringLiteral("设备已登录")},
        {4, QStringLiteral("设备未登录")},
        {5, QStringLiteral("内部错误")},
        {6, QStringLiteral("超时")},
        {7, QStringLiteral("参数错误")},
        {8, QStringLiteral("功能不支持")},
        {9, QStringLiteral("资源分配失败")},
        {10, QStringLiteral("会话不存在")},
        {11, QStringLiteral("传入的值太大")},
        {12, QStringLiteral("传入的值太小")},
        {13, QStringLiteral("视频播放地址已过期")},
        {14, QStringLiteral("视频播放地址无效")},
        {15, QStringLiteral("访问密钥无效")},
        {16, QStringLiteral("操作不被允许")},
        {17, QStringLiteral("文件操作失败")},
        {18, QStringLiteral("XML解析失败")},
        {19, QStringLiteral("重复操作")},
        {20, QStringLiteral("截图失败")},
        // Network
        {100, QStringLiteral("网络连接失败")},
        {101, QStringLiteral("网络连接断开")},
        {102, QStringLiteral("其他网络错误")},
        {103, QStringLiteral("网络重连失败，重连次数过多")},
        // Codec engine
        {200, QStringLiteral("编解码器发生错误")},
        {201, QStringLiteral("编解码器发生异常")},
        {202, QStringLiteral("编解码器内部错误")},
        {203, QStringLiteral("未找到合适的编解码器")},
        {204, QStringLiteral("编解码器上下文创建失败")},
        {205, QStringLiteral("设备上下文创建失败")},
        {206, QStringLiteral("编解码器打开失败")},
        {207, QStringLiteral("编解码器内部资源分配失败")},
        {208, QStringLiteral("解码失败")},
        {209, QStringLiteral("编码失败")},
        {210, QStringLiteral("帧数据错误")},
        {211, QStringLiteral("不支持的编解码器")},
        {212, QStringLiteral("传输数据失败")},
        {213, QStringLiteral("音视频轨道初始化失败")},
        {214, QStringLiteral("不支持的像素格式")},
        {215, QStringLiteral("颜色格式转换失败")},
        {216, QStringLiteral("重采样失败")},
        {217, QStringLiteral("资源暂时不可用，请稍后再试")},
        // Device protocol requests
        {300, QStringLiteral("会话不存在")},
        {301, QStringLiteral("协议参数错误")},
        {302, QStringLiteral("实时视频请求失败")},
        {303, QStringLiteral("实时音频请求失败")},
        {304, QStringLiteral("对讲请求失败")},
        {305, QStringLiteral("录像查询失败")},
        {306, QStringLiteral("录像回放请求失败")},
        {307, QStringLiteral("录像下载请求失败")},
        {308, QStringLiteral("参数获取失败")},
        {309, QStringLiteral("固件升级失败")},
        {310, QStringLiteral("获取防区状态失败")},
        {311, QStringLiteral("格式化失败")},
        // Player
        {400, QStringLiteral("播放器发生错误")},
        {401, QStringLiteral("播放器音频解码器创建失败")},
        {402, QStringLiteral("播放器重连失败")},
        // Device replies
        {500, QStringLiteral("设备XML解析错误")},
        {501, QStringLiteral("设备未定义错误")},
        {502, QStringLiteral("设备忙")},
        {503, QStringLiteral("发送给设备的参数是错误的")},
        {504, QStringLiteral("发送给设备的格式是错误的")},
        {505, QStringLiteral("设备内部错误")},
        {506, QStringLiteral("设备不能识别的指令")},
        {507, QStringLiteral("设备最大连接数限制")},
        {509, QStringLiteral("视频已加密")},
        {510, QStringLiteral("设备不支持的参数")},
        {511, QStringLiteral("设备存储介质不存在")},
        {512, QStringLiteral("设备磁盘忙")},
        {513, QStringLiteral("设备通道忙")},
        {514, QStringLiteral("设备当前通道是关闭的")},
        {515, QStringLiteral("设备上不存在该通道号")},
        {516, QStringLiteral("设备被锁定")},
        {523, QStringLiteral("设备没有视频")},
        {524, QStringLiteral("设备不支持的视频类型")},
        // QUIC transport
        {600, QStringLiteral("QUIC未定义错误")},
        {601, QStringLiteral("QUIC配置错误")},
        // Server
        {700, QStringLiteral("服务器内部错误")},
        {701, QStringLiteral("服务器不存在")},
        {702, QStringLiteral("设备离线")},
        {703, QStringLiteral("设备离线")},
    };
    // Returned by reference, so each lookup searches the one table without copying it.
    return table;
}

} // namespace

// Constructed on the first call and destroyed at process exit; the private constructor leaves this
// the only object.
SdkErrorText &SdkErrorText::instance()
{
    static SdkErrorText object;
    return object;
}

QString SdkErrorText::text(int code) const
{
    const auto &table = errorTable();
    // find rather than operator[]: the table is const, and a missing code must not add an entry.
    const auto it = table.find(code);
    if (it != table.end())
        return it->second;
    // Example: text(508) gives the prefix followed by "508", and text(-3) the prefix followed by
    // "-3" (QString::number, base 10).
    return QStringLiteral("未定义错误:") + QString::number(code);
}
