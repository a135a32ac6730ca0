// The Chinese texts of the result codes: every entry, and codes without one.
#include "halvex/core/SdkErrorText.h"

#include <QSet>
#include <QString>

#include <gtest/gtest.h>

#include <climits>
#include <thread>
#include <vector>

namespace {

// One row of the expected table; the text is stored as UTF-8 and compared through
// QString::fromUtf8, so the table can be written as literal characters.
struct Entry {
    int code;
    const char *text; // UTF-8
};

// The complete table: 82 entries including code 0.
const Entry kEntries[] = {
    {0, ""},
    {1, "模块初始化失败"}, {2, "模块清理失败"}, {3, "设备已登录"}, {4, "设备未登录"},
    {5, "内部错误"}, {6, "超时"}, {7, "参数错误"}, {8, "功能不支持"}, {9, "资源分配失败"},
    {10, "会话不存在"}, {11, "传入的值太大"}, {12, "传入的值太小"}, {13, "视频播放地址已过期"},
    {14, "视频播放地址无效"}, {15, "访问密钥无效"}, {16, "操作不被允许"}, {17, "文件操作失败"},
    {18, "XML解析失败"}, {19, "重复操作"}, {20, "截图失败"},
    {100, "网络连接失败"}, {101, "网络连接断开"}, {102, "其他网络错误"},
    {103, "网络重连失败，重连次数过多"},
    {200, "编解码器发生错误"}, {201, "编解码器发生异常"}, {202, "编解码器内部错误"},
    {203, "未找到合适的编解码器"}, {204, "编解码器上下文创建失败"}, {205, "设备上下文创建失败"},
    {206, "编解码器打开失败"}, {207, "编解码器内部资源分配失败"}, {208, "解码失败"},
    {209, "编码失败"}, {210, "帧数据错误"}, {211, "不支持的编解码器"}, {212, "传输数据失败"},
    {213, "音视频轨道初始化失败"}, {214, "不支持的像素格式"}, {215, "颜色格式转换失败"},
    {216, "重采样失败"}, {217, "资源暂时不可用，请稍后再试"},
    {300, "会话不存在"}, {301, "协议参数错误"}, {302, "实时视频请求失败"}, {303, "实时音频请求失败"},
    {304, "对讲请求失败"}, {305, "录像查询失败"}, {306, "录像回放请求失败"}, {307, "录像下载请求失败"},
    {308, "参数获取失败"}, {309, "固件升级失败"}, {310, "获取防区状态失败"}, {311, "格式化失败"},
    {400, "播放器发生错误"}, {401, "播放器音频解码器创建失败"}, {402, "播放器重连失败"},
    {500, "设备XML解析错误"}, {501, "设备未定义错误"}, {502, "设备忙"},
    {503, "发送给设备的参数是错误的"}, {504, "发送给设备的格式是错误的"}, {505, "设备内部错误"},
    {506, "设备不能识别的指令"}, {507, "设备最大连接数限制"}, {509, "视频已加密"},
    {510, "设备不支持的参数"}, {511, "设备存储介质不存在"}, {512, "设备磁盘忙"}, {513, "设备通道忙"},
    {514, "设备当前通道是关闭的"}, {515, "设备上不存在该通道号"}, {516, "设备被锁定"},
    {523, "设备没有视频"}, {524, "设备不支持的视频类型"},
    {600, "QUIC未定义错误"}, {601, "QUIC配置错误"},
    {700, "服务器内部错误"}, {701, "服务器不存在"}, {702, "设备离线"}, {703, "设备离线"},
};

// Builds the expected fallback for a code with no entry: the fixed prefix followed by
// QString::number of the code, so -1 gives the prefix plus "-1" and INT_MIN gives the prefix plus
// "-2147483648".
QString undefinedText(int code)
{
    return QStringLiteral("未定义错误:") + QString::number(code);
}

TEST(SdkErrorText, EveryCodeHasItsText)
{
    // Both this size and the 82 below must change together when an entry is added.
    ASSERT_EQ(std::size(kEntries), 82u);
    // Collecting the codes into a set catches a repeated code: listing 300 twice would leave 81
    // distinct codes against the 82 rows.
    QSet<int> codes;
    for (const Entry &entry : kEntries) {
        SCOPED_TRACE(entry.code);
        codes.insert(entry.code);
        EXPECT_EQ(SdkErrorText::instance().text(entry.code), QString::fromUtf8(entry.text));
    }
    EXPECT_EQ(codes.size(), 82) << "a code is listed twice";
}

TEST(SdkErrorText, CodesWithoutEntryAreUndefined)
{
    // Gaps inside a block (508, 517 to 522), the code just past each block's last entry (21, 218,
    // 312, 403, 525, 602, 704), 99 just below the 100 block, and negative and extreme ints.
    const int codes[] = {508, 517, 518, 519, 520, 521, 522, -1, 21, 99, 218, 312, 403, 525, 602, 704,
                         1000000, INT_MAX, INT_MIN};
    for (int code : codes) {
        SCOPED_TRACE(code);
        EXPECT_EQ(SdkErrorText::instance().text(code), undefinedText(code));
    }
    // Spelled-out strings, so a shared mistake in undefinedText and the lookup's prefix or number
    // format cannot pass unnoticed.
    EXPECT_EQ(SdkErrorText::instance().text(-1), QStringLiteral("未定义错误:-1"));
    EXPECT_EQ(SdkErrorText::instance().text(508), QStringLiteral("未定义错误:508"));
}

// The video windows look texts up from whichever thread reports the error; the first
// lookups may race to build the table.
TEST(SdkErrorText, ConcurrentLookupsAgree)
{
    std::vector<std::thread> threads;
    // Each thread only touches its own slot, so no locking is needed; the counts are read only
    // after every join.
    std::vector<int> mismatches(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &mismatches] {
            // 200 rounds of 82 lookups give 16400 lookups per thread and 65600 in all.
            for (int round = 0; round < 200; ++round) {
                for (const Entry &entry : kEntries) {
                    if (SdkErrorText::instance().text(entry.code) != QString::fromUtf8(entry.text))
                        ++mismatches[t];
                }
            }
        });
    }
    for (auto &thread : threads)
        thread.join();
    for (int t = 0; t < 4; ++t)
        EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

} // namespace
